#!/usr/bin/env python3
"""The README's and docs/'s commands, run as written: every fenced block whose info string is
"sh" runs, in order, in one shell per page, from a directory that holds the source tree's entries
(links to them, the build directory among them) and a home directory of its own, so that what the
commands write stays there. Blocks marked otherwise are not run:

  ```sh camera    needs a file from a camera (clip.mp4, photo.jpg), which a reader has and the test not
  ```sh setup     ./run-main and ./run-tests themselves: what built and runs this test
  ```sh example   a sketch with placeholders (Slurm scripts, "...")
  ```            (no info string) what a command prints, or a listing

Usage: test-readme.py --converter EXE ... readme   (as test-convert.py, its main)"""

import importlib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
tc = importlib.import_module("test-convert")  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KINDS = {"sh", "sh camera", "sh setup", "sh example"}


def blocks(page):
    """The fenced blocks of a Markdown page: (line number, info string, text)."""
    found, info, start, body, indent = [], None, 0, [], ""
    with open(page) as f:
        for number, line in enumerate(f, 1):
            fence = re.match(r"^(\s*)```(.*)$", line)
            if fence and info is None:
                indent, info, start, body = fence.group(1), fence.group(2).strip(), number, []
            elif fence:
                found.append((start, info, "".join(body)))
                info = None
            elif info is not None:
                # A block inside a list item is indented as the item is.
                body.append(line[len(indent):] if line.startswith(indent) else line)
    return found


def pages():
    docs = os.path.join(SOURCE, "docs")
    return [os.path.join(SOURCE, "README.md")] + sorted(
        os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))


class Readme(tc.Workdir):
    def sandbox(self):
        """A directory like the source tree's top (links to its entries), the build directory
        the converter's, and a home of its own."""
        build = os.path.dirname(os.path.abspath(tc.ARGS.converter))
        while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            build = os.path.dirname(build)
        top = tempfile.mkdtemp(prefix="tree-", dir=self.dir)
        for name in os.listdir(SOURCE):
            if name not in ("build", "out") and not name.startswith("."):
                os.symlink(os.path.join(SOURCE, name), os.path.join(top, name))
        os.symlink(build, os.path.join(top, "build"))
        home = tempfile.mkdtemp(prefix="home-", dir=self.dir)
        env = dict(os.environ, HOME=home, PATH=home + "/.local/bin:" + os.environ["PATH"])
        env.pop("XDG_CONFIG_HOME", None)
        return top, env

    def test_every_block_is_marked_with_a_kind_the_test_knows(self):
        for page in pages():
            for line, info, _ in blocks(page):
                with self.subTest(page=os.path.relpath(page, SOURCE), line=line):
                    self.assertTrue(info == "" or info in KINDS, "unknown fence info %r" % info)

    def test_the_commands_run_as_written(self):
        for page in pages():
            runnable = [(line, text) for line, info, text in blocks(page) if info == "sh"]
            if not runnable:
                continue
            with self.subTest(page=os.path.relpath(page, SOURCE)):
                top, env = self.sandbox()
                script = "set -euo pipefail\n" + "".join(
                    "echo '%s line %d' >&2\n%s\n" % (os.path.basename(page), line, text) for line, text in runnable)
                p = subprocess.run(["bash", "-c", script], cwd=top, env=env, capture_output=True, text=True,
                                   timeout=600)
                last = [l for l in p.stderr.splitlines() if re.match(r"^\S+\.md line \d+$", l)]
                self.assertEqual(p.returncode, 0, "failed in the block at %s:\n%s\n%s" %
                                 (last[-1] if last else "?", p.stdout[-3000:], p.stderr[-3000:]))
                print("%s: %d blocks ran" % (os.path.relpath(page, SOURCE), len(runnable)))


GROUPS = {"readme": Readme}

if __name__ == "__main__":
    tc.main(GROUPS)
