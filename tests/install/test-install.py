#!/usr/bin/env python3
"""What an install puts where, read back from the outside: a plain `cmake --install` into a prefix,
the Debian package cpack makes (its control fields and file list, read with dpkg-deb), and
scripts/install-user from a build directory mounted read-only.

Usage: test-install.py --build-dir DIR --install-user SCRIPT"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

def files_under(root):
    found = set()
    for base, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(base, name), root))
    return found


# What OBS Studio loads, under the prefix /usr, and nothing else.
MULTIARCH = "lib/x86_64-linux-gnu"
PLUGIN_FILES = {
    MULTIARCH + "/obs-plugins/lensfold.so",
    MULTIARCH + "/obs-plugins/lensfold/lensfold-eye-align.so",
    MULTIARCH + "/obs-plugins/lensfold-vr180.so",
    "share/obs/obs-plugins/lensfold/fisheye.effect",
}
# Beside them in the package: the converter, which loads that same plug-in, and the licence.
PACKAGE_EXTRAS = {
    "bin/lensfold-convert",
    "share/doc/obs-lensfold/CHANGELOG.md",
    "share/doc/obs-lensfold/LICENSE",
}


def plain_install(build, tmp):
    prefix = os.path.join(tmp, "prefix")
    done = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
    if not check("cmake --install succeeds", done.returncode == 0, done.stderr[-500:]):
        return
    installed = files_under(prefix)
    check("a plain install puts the plug-in, its alignment module, the recording module and the effect",
          PLUGIN_FILES <= installed, sorted(PLUGIN_FILES - installed))
    check("a plain install brings no gldock (its component of its own)",
          not any("gldock" in f for f in installed), sorted(f for f in installed if "gldock" in f))


def package(build, tmp):
    if not check("cpack and dpkg-deb are installed (scripts/setup installs dpkg-dev)",
                 shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps")):
        return
    out = os.path.join(tmp, "package")
    made = subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                          capture_output=True, text=True)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
    if not check("cpack makes one .deb", made.returncode == 0 and len(debs) == 1, made.stdout[-800:] + made.stderr[-800:]):
        return
    deb = os.path.join(out, debs[0])
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True).stdout.strip()
    names = {d.strip().split(" ")[0] for d in depends.replace("|", ",").split(",") if d.strip()}
    print("  Depends: %s" % depends)
    # The libraries the modules link, as dpkg-shlibdeps finds them: libobs0 for all three, OpenCV for
    # the alignment, the frontend API and Qt for the recording module, the C/C++ runtime.
    wanted = {"obs-studio", "libobs0", "libopencv-core406", "libopencv-imgproc406", "libopencv-video406",
              "libqt5widgets5", "libc6", "libstdc++6"}
    check("the package depends on the libraries its modules link, found by dpkg-shlibdeps", wanted <= names,
          sorted(wanted - names))
    # libx11-6's shlibs entry names no version (any libX11 6 has every symbol), so dpkg-shlibdeps
    # gives none for the converter's X11.
    check("every dependency but the host program carries the version its library's symbols need",
          all("(>=" in d for d in depends.split(",") if d.strip().split(" ")[0] not in ("obs-studio", "libx11-6")),
          depends)
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True).stdout
    packaged = {line.split()[-1].lstrip("./") for line in listing.splitlines() if not line.startswith("d")}
    expected = {"usr/" + f for f in PLUGIN_FILES | PACKAGE_EXTRAS}
    check("the package holds exactly the plug-in, its alignment module, the recording module, the effect, "
          "the converter and the licence",
          packaged == expected, sorted(packaged ^ expected))


def read_only_install_user(build, install_user, tmp):
    config = os.path.join(tmp, "config")
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    # The build directory mounted read-only over itself, in a mount namespace of this command's own.
    inside = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$1" "$0"'
    probe = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$0"', tmp], capture_output=True)
    if probe.returncode == 0:
        done = subprocess.run(["unshare", "-m", "sh", "-c", inside, build, install_user], env=env,
                              capture_output=True, text=True)
        how = "a read-only build"
    else:
        # No mount namespace for this user: the build must at least be left as it was.
        before = files_under(build)
        done = subprocess.run([install_user, build], env=env, capture_output=True, text=True)
        how = "a build it leaves unchanged (%d new files)" % len(files_under(build) - before)
        if files_under(build) - before:
            done.returncode = 1
    plugins = os.path.join(config, "obs-studio", "plugins")
    installed = files_under(plugins) if os.path.isdir(plugins) else set()
    expected = {"lensfold/bin/64bit/lensfold.so", "lensfold/bin/64bit/lensfold/lensfold-eye-align.so",
                "lensfold/data/fisheye.effect", "lensfold-vr180/bin/64bit/lensfold-vr180.so"}
    check("scripts/install-user installs from %s" % how, done.returncode == 0 and expected <= installed,
          done.stderr[-500:] + str(sorted(expected - installed)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--install-user", required=True)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="lensfold-install-")
    try:
        plain_install(args.build_dir, tmp)
        package(args.build_dir, tmp)
        read_only_install_user(args.build_dir, args.install_user, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
