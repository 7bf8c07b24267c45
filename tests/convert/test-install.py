#!/usr/bin/env python3
"""lensfold-convert as installed: by `cmake --install` into a prefix (what the Debian package
holds) and by scripts/install-user into a home directory, each run by its installed path and
loading the plug-in and effect installed beside it, not the build tree's.

Usage: as test-convert.py (its main), with the group "install"."""

import importlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
tc = importlib.import_module("test-convert")  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_dir():
    """The build directory holding the converter under test."""
    d = os.path.dirname(os.path.abspath(tc.ARGS.converter))
    while not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        d = os.path.dirname(d)
    return d


class Install(tc.Workdir):
    def run_installed(self, exe, env, *args):
        p = subprocess.run([exe, *args], env=env, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def check_runs_with_its_own_plugin(self, exe, module, env):
        out = self.path("out.png")
        status, stdout, stderr = self.run_installed(exe, env, "--quiet", tc.ARGS.sample, "-o", out)
        self.assertEqual((status, stdout.strip()), (0, out), stderr)
        # Without the plug-in it was given, it names that file: it never fell back on the build's.
        os.rename(module, module + ".away")
        status, _, stderr = self.run_installed(exe, env, "--quiet", tc.ARGS.sample, "-o", out)
        os.rename(module + ".away", module)
        self.assertEqual(status, 5, stderr)
        self.assertIn("lensfold plug-in not found: ", stderr)
        self.assertIn(self.dir, stderr)

    def test_cmake_install_puts_the_converter_beside_the_plugin_it_loads(self):
        prefix = self.path("usr")
        subprocess.run(["cmake", "--install", build_dir(), "--component", "lensfold", "--prefix", prefix],
                       check=True, capture_output=True)
        exe = os.path.join(prefix, "bin", "lensfold-convert")
        modules = [os.path.join(root, "lensfold.so") for root, _, names in os.walk(prefix) if "lensfold.so" in names]
        self.assertEqual(len(modules), 1)
        self.assertTrue(os.path.exists(os.path.join(prefix, "share/doc/obs-lensfold/LICENSE")))
        env = dict(os.environ, XDG_CONFIG_HOME=self.path("no-config"), HOME=self.path("no-home"))
        self.check_runs_with_its_own_plugin(exe, modules[0], env)

    def test_install_user_puts_the_converter_into_local_bin_and_notes_the_path(self):
        home = self.path("home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home, PATH="/usr/bin:/bin")
        env.pop("XDG_CONFIG_HOME", None)
        p = subprocess.run([os.path.join(SOURCE, "scripts/install-user"), build_dir()], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        exe = os.path.join(home, ".local/bin/lensfold-convert")
        self.assertIn(exe, p.stdout.splitlines())
        self.assertIn("%s/.local/bin is not on your PATH" % home, p.stderr)
        module = os.path.join(home, ".config/obs-studio/plugins/lensfold/bin/64bit/lensfold.so")
        self.check_runs_with_its_own_plugin(exe, module, env)
        # With the directory on PATH, no note.
        env["PATH"] = home + "/.local/bin:/usr/bin:/bin"
        p = subprocess.run([os.path.join(SOURCE, "scripts/install-user"), build_dir()], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, ""))


GROUPS = {"install": Install}

if __name__ == "__main__":
    tc.main(GROUPS)
