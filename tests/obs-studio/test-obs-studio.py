#!/usr/bin/env python3
"""Real OBS Studio loads lensfold from the per-user plug-in location and applies it.

The plug-in is installed with scripts/install-user into an isolated configuration
(XDG_CONFIG_HOME=<temp>) that also holds a scene collection with an image source showing the
bundled dual-fisheye sample, a "lensfold" filter on it, and obs-websocket enabled with a known
password. OBS Studio runs on the current X display; a small WebSocket client then takes
screenshots of the source with the filter disabled and enabled, compares them through the lens
geometry, changes the detail level and reads back the source's size. OBS is stopped with SIGINT,
and its log must hold the filter's size line. With --sheet it also opens the filters dialog and
types into the property sheet with xdotool, and fits the canvas from its button: that part clicks
at positions in OBS's own window, which a loaded machine's interface thread can miss.

Usage: test-obs-studio.py --install-user SCRIPT --build-dir DIR --sample PNG [--sheet]"""

import argparse
import base64
import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "convert"))
sys.path.insert(0, os.path.join(here, "..", "support"))
import lens_model  # noqa: E402
from checks import check, finish  # noqa: E402
import obs_websocket  # noqa: E402
import png_read  # noqa: E402

PASSWORD = "lensfold-test-password"
SOURCE, FILTER, SCENE = "Dual fisheye", "VR180", "Scene"
DEFAULT_LENSES = ({"cx": 0.25, "cy": 0.5, "d": 1.0, "fov": 180}, {"cx": 0.75, "cy": 0.5, "d": 1.0, "fov": 180})


def die_with_parent():
    """Runs in the child before exec: the kernel kills OBS if this test dies (a ctest time-out
    kills only its direct child), so that no obs process is ever left running."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(config, sample):
    obs_dir = os.path.join(config, "obs-studio")
    os.makedirs(os.path.join(obs_dir, "basic", "scenes"))
    os.makedirs(os.path.join(obs_dir, "basic", "profiles", "lensfold-test"))
    # FirstRun=true: the first run is over, so no configuration wizard. obs-websocket 5.1 keeps
    # its settings here; FirstLoad=false keeps it from generating a password and showing it.
    with open(os.path.join(obs_dir, "global.ini"), "w") as f:
        f.write("[General]\nFirstRun=true\n\n"
                "[Basic]\nProfile=lensfold-test\nProfileDir=lensfold-test\n"
                "SceneCollection=lensfold-test\nSceneCollectionFile=lensfold-test\n\n"
                "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nAlertsEnabled=false\nAuthRequired=true\n"
                "ServerPassword=%s\n" % PASSWORD)
    with open(os.path.join(obs_dir, "basic", "profiles", "lensfold-test", "basic.ini"), "w") as f:
        f.write("[General]\nName=lensfold-test\n\n"
                "[Video]\nBaseCX=1024\nBaseCY=512\nOutputCX=1024\nOutputCY=512\nFPSType=0\nFPSCommon=30\n")
    collection = {
        "name": "lensfold-test", "current_scene": SCENE, "current_program_scene": SCENE,
        "scene_order": [{"name": SCENE}],
        "sources": [
            {"id": "scene", "versioned_id": "scene", "name": SCENE,
             "settings": {"items": [{"name": SOURCE, "visible": True, "id": 1}], "id_counter": 1}},
            {"id": "image_source", "versioned_id": "image_source", "name": SOURCE,
             "settings": {"file": os.path.abspath(sample)},
             "filters": [{"id": "lensfold", "versioned_id": "lensfold", "name": FILTER, "enabled": True,
                          "settings": {"vformat": "fisheye", "sformat": "stereo", "detail": "1"}}]},
        ],
    }
    with open(os.path.join(obs_dir, "basic", "scenes", "lensfold-test.json"), "w") as f:
        json.dump(collection, f)


def start_obs(env, cwd, port):
    """OBS Studio on the current display, obs-websocket on port, its output in cwd/obs-output.txt."""
    with open(os.path.join(cwd, "obs-output.txt"), "w") as out:
        return subprocess.Popen(
            [shutil.which("obs"), "--multi", "--disable-missing-files-check", "--websocket_port", str(port),
             "--websocket_password", PASSWORD], env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=die_with_parent)


def stop_obs(obs):
    """Quits OBS Studio as Ctrl-C does, and checks that it exits cleanly."""
    obs.send_signal(signal.SIGINT)
    try:
        status = obs.wait(timeout=30)
    except subprocess.TimeoutExpired:
        status = None
    check("OBS Studio exits cleanly on SIGINT", status == 0, status)


def connect(port, obs, deadline):
    """Connects once obs-websocket listens; None if OBS exits or the deadline passes first."""
    while time.monotonic() < deadline and obs.poll() is None:
        try:
            return obs_websocket.Client(port, PASSWORD)
        except (ConnectionError, OSError):
            time.sleep(0.25)
    return None


def screenshot(client):
    status, data = client.request("GetSourceScreenshot", {"sourceName": SOURCE, "imageFormat": "png"})
    if not status["result"]:
        raise RuntimeError("GetSourceScreenshot: %s" % status)
    return png_read.decode(base64.b64decode(data["imageData"].split(",", 1)[1]))


def source_size(client, item):
    _, data = client.request("GetSceneItemTransform", {"sceneName": SCENE, "sceneItemId": item})
    t = data["sceneItemTransform"]
    return int(t["sourceWidth"]), int(t["sourceHeight"])


def wait_for_size(client, item, size, seconds=10):
    """The filter applies a settings change at the next video tick; poll for its new size."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = source_size(client, item)
        if got == size:
            return got
        time.sleep(0.1)
    return source_size(client, item)


def mean_difference(a, b):
    n = min(len(a.pixels), len(b.pixels))
    step = 97  # a spread subset is plenty to tell a picture from its unwarped self
    return sum(abs(a.pixels[i] - b.pixels[i]) for i in range(0, n, step)) / len(range(0, n, step))


def exercise(client, sample):
    _, data = client.request("GetSceneItemId", {"sceneName": SCENE, "sourceName": SOURCE})
    item = data["sceneItemId"]
    check("the source with the filter has the size of detail 1 (1024 x 512)", source_size(client, item) == (1024, 512),
          source_size(client, item))

    client.request("SetSourceFilterEnabled", {"sourceName": SOURCE, "filterName": FILTER, "filterEnabled": False})
    time.sleep(0.3)
    raw = screenshot(client)
    client.request("SetSourceFilterEnabled", {"sourceName": SOURCE, "filterName": FILTER, "filterEnabled": True})
    time.sleep(0.3)
    unwarped = screenshot(client)

    check("both screenshots are 1024 x 512", (raw.width, raw.height, unwarped.width, unwarped.height) ==
          (1024, 512, 1024, 512))
    corners = [(0, 0), (1023, 0), (0, 511), (1023, 511)]
    check("the unfiltered picture is the dual-fisheye sample: black, opaque corners outside the lens circles",
          all(max(raw.at(x, y)[:3]) < 8 and raw.at(x, y)[3] == 255 for x, y in corners),
          [raw.at(x, y) for x, y in corners])
    check("OBS shows the sample file as it is", all(
        max(abs(a - b) for a, b in zip(raw.at(x, y), png_read.read(sample).at(x, y))) <= 3
        for x, y in [(256, 256), (768, 256), (140, 160), (900, 350)]))
    diff = mean_difference(raw, unwarped)
    check("the filtered picture differs substantially (mean difference %.1f of 255)" % diff, diff > 10)
    check("the filtered picture fills each eye to its corners, opaque",
          all(max(unwarped.at(x, y)[:3]) > 30 and unwarped.at(x, y)[3] == 255
              for x, y in [(2, 256), (509, 256), (514, 256), (1021, 256), (256, 2), (768, 509)]))
    checked, total, mismatches = lens_model.compare_eyes(unwarped, raw, DEFAULT_LENSES, 0, step=9, tolerance=16)
    check("the filtered eyes show the lens pictures by the equidistant model (%d of %d directions compared)"
          % (checked, total), not mismatches and checked > 0.4 * total, mismatches[:5])

    client.request("SetSourceFilterSettings",
                   {"sourceName": SOURCE, "filterName": FILTER, "filterSettings": {"detail": "4"}, "overlay": True})
    size = wait_for_size(client, item, (688, 352))
    check("detail 4 set through OBS gives 688 x 352", size == (688, 352), size)
    time.sleep(0.2)
    small = screenshot(client)
    # obs-websocket renders onto the source's unfiltered size: the filter's picture sits top left.
    # Each eye is its half of the 688-wide picture.
    check("at detail 4 the eye centres still show the lens centres", all(
        max(abs(a - b) for a, b in zip(small.sample(cx, 176), raw.sample(lx, 256))) <= 6
        for cx, lx in [(172, 256), (516, 768)]))
    check("at detail 4 nothing is drawn below the filter's height",
          all(small.at(x, 400)[3] == 0 for x in (10, 300, 600)))


def grab_screen(path):
    """The whole X screen as a PNG, with ffmpeg's X11 grabber; None when it cannot."""
    grabbed = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size", "1280x1024", "-i",
                              os.environ["DISPLAY"], "-frames:v", "1", path], capture_output=True)
    return png_read.read(path) if grabbed.returncode == 0 and os.path.isfile(path) else None


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True).stdout


def filter_settings(client):
    _, data = client.request("GetSourceFilter", {"sourceName": SOURCE, "filterName": FILTER})
    return data["filterSettings"]


def type_into_the_sheet(client):
    """Types a mesh path into the sheet's typed field at 30 ms a key, as a user does, and deletes
    part of it with held-down Backspace: no keystroke may be lost (a field that reloads the sheet
    on every key loses them). The dialog is made tall, its preview small and its sheet scrolled to
    the end, where the typed field is the third row from the bottom."""
    found = xdotool("search", "--onlyvisible", "--name", "Filters for").split()
    if not check("xdotool finds the filters dialog", bool(found)):
        return
    dialog = found[0]
    xdotool("windowsize", dialog, 861, 1020)
    time.sleep(1.0)
    # The splitter between the preview and the sheet, dragged to the top.
    xdotool("mousemove", "--window", dialog, 561, 472)
    xdotool("mousedown", 1)
    for y in range(460, 40, -40):
        xdotool("mousemove", "--window", dialog, 561, y)
        time.sleep(0.05)
    xdotool("mouseup", 1)
    time.sleep(0.5)

    def scroll_to_the_end():
        """The sheet scrolled to its last row, where the positions below are measured: again before
        each step, as a reload of the sheet scrolls it back."""
        xdotool("mousemove", "--window", dialog, 281, 600)  # beside the labels, over no field
        for _ in range(30):
            xdotool("click", 5)
            time.sleep(0.03)
        time.sleep(0.5)

    typed = "/tmp/lensfold-typed-mesh.obj"

    def settled():
        """The typed field's value once the sheet has applied every key (unchanged for half a
        second, or after five)."""
        last, since, deadline = None, time.time(), time.time() + 5.0
        while time.time() < deadline:
            value = filter_settings(client)
            if value != last:
                last, since = value, time.time()
            elif time.time() - since >= 0.5:
                break
            time.sleep(0.1)
        return last

    def keys_into_the_field(backspaces):
        """The path typed into the focused field at 30 ms a key, then held Backspace."""
        scroll_to_the_end()
        xdotool("mousemove", "--window", dialog, 653, 854)
        xdotool("click", 1)
        time.sleep(0.5)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", 30, typed)
        if backspaces:
            settled()
            xdotool("key", "End")
            xdotool("key", "--delay", 30, *["BackSpace"] * backspaces)
        return settled()

    # A second try where the first loses keys: on a loaded two-core machine OBS's interface thread
    # has been seen to stall mid-typing and come back without the focus. A sheet that reloads on
    # every key loses them on every try, at any speed.
    for backspaces, what in ((0, "a path typed at 30 ms a key arrives whole"),
                             (10, "ten Backspaces at 30 ms delete ten characters")):
        expected = typed[:len(typed) - backspaces]
        for attempt in range(2):
            settings = keys_into_the_field(backspaces)
            if settings.get("mesh_export_path_typed") == expected:
                break
        check("%s (%s)" % (what, settings.get("mesh_export_path_typed")),
              settings.get("mesh_export_path_typed") == expected and settings.get("mesh_export_path") == expected)

    # "Fit the canvas to this output", the last row: a canvas of another size becomes the filter's.
    client.request("SetVideoSettings", {"baseWidth": 1280, "baseHeight": 720, "outputWidth": 1280,
                                        "outputHeight": 720})
    time.sleep(0.5)
    settled()
    scroll_to_the_end()
    xdotool("mousemove", "--window", dialog, 585, 937)
    xdotool("click", 1)
    time.sleep(1.0)
    _, video = client.request("GetVideoSettings")
    # exercise() left the filter at detail 4.
    check("\"Fit the canvas to this output\" sets base and output resolution to 688 x 352 (%s)" % video,
          (video.get("baseWidth"), video.get("baseHeight"), video.get("outputWidth"), video.get("outputHeight")) ==
          (688, 352, 688, 352))


def show_sheet(client, path):
    """Opens the source's filters dialog, which shows the lensfold filter's property sheet, keeps a
    picture of the screen for people to look at, and types into the sheet."""
    before = grab_screen(path)
    client.request("OpenInputFiltersDialog", {"inputName": SOURCE})
    time.sleep(2.0)
    after = grab_screen(path)
    check("the filters dialog with the property sheet opens (%s)" % path,
          before is not None and after is not None and mean_difference(before, after) > 1.0)
    if check("xdotool is installed (scripts/setup installs it)", shutil.which("xdotool") is not None):
        type_into_the_sheet(client)
        grab_screen(path.replace(".png", "-end.png"))


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--install-user", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--sheet", action="store_true", help="also drive the property sheet with xdotool")
    return parser.parse_args()


def main():
    args = parse_arguments()

    if not os.environ.get("DISPLAY"):
        print("FAIL: no X display; run under scripts/with-display")
        return 1
    obs_program = shutil.which("obs")
    if not obs_program:
        print("FAIL: OBS Studio's obs program is not installed (scripts/setup installs obs-studio)")
        return 1

    tmp = tempfile.mkdtemp(prefix="lensfold-obs-studio-")
    config = os.path.join(tmp, "config")
    env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               XDG_DATA_HOME=os.path.join(tmp, "data"), HOME=tmp)
    obs = None
    try:
        write_config(config, args.sample)
        installed = subprocess.run([args.install_user, args.build_dir], env=env, capture_output=True, text=True)
        module = os.path.join(config, "obs-studio", "plugins", "lensfold", "bin", "64bit", "lensfold.so")
        check("scripts/install-user installs into the per-user plug-in directory",
              installed.returncode == 0 and os.path.isfile(module) and os.path.isfile(
                  os.path.join(config, "obs-studio", "plugins", "lensfold", "data", "fisheye.effect")),
              installed.stderr)

        port = free_port()
        obs = start_obs(env, tmp, port)
        client = connect(port, obs, time.monotonic() + 30)
        if check("OBS Studio starts and obs-websocket answers", client is not None,
                 "exit status %s" % obs.poll()):
            with open("/proc/%d/maps" % obs.pid) as f:
                maps = f.read()
            check("OBS loaded lensfold.so from the per-user location", os.path.realpath(module) in maps)
            # The eye alignment's module, and OpenCV with it, is loaded at the first "Align eyes".
            check("the eye alignment is installed beside the plug-in, and OBS started without OpenCV",
                  os.path.isfile(os.path.join(os.path.dirname(module), "lensfold", "lensfold-eye-align.so"))
                  and "libopencv_" not in maps)
            try:
                exercise(client, args.sample)
                if args.sheet:
                    show_sheet(client, os.path.join(args.build_dir, "obs-studio-filter-sheet.png"))
            finally:
                client.close()

        stop_obs(obs)

        logs = sorted(glob.glob(os.path.join(config, "obs-studio", "logs", "*.txt")))
        log = open(logs[-1], encoding="utf-8", errors="replace").read() if logs else ""
        lines = [line.split(": ", 1)[-1] for line in log.splitlines()]
        print("".join("  log: %s\n" % line for line in log.splitlines()
                      if "ensfold" in line or "memory leaks" in line), end="")
        check("the filter logged the target's size in OBS's log",
              lines.count("[Lensfold] width = 1024, height = 512") >= 2,  # at load and after the change
              "log %s" % (logs[-1] if logs else "missing"))
        if args.sheet:
            check("the canvas fit is logged", "[Lensfold] Canvas and output set to 688 x 352." in log)
        check("OBS created the filter", "- filter: '%s' (lensfold)" % FILTER in log
              and "Source ID 'lensfold' not found" not in log)
    finally:
        if obs is not None and obs.poll() is None:
            # Never leave OBS running: the whole process group started above.
            os.killpg(obs.pid, signal.SIGKILL)
            obs.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    return finish()


if __name__ == "__main__":
    sys.exit(main())
