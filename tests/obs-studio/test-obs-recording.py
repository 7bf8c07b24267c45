#!/usr/bin/env python3
"""Real OBS Studio writes the VR180 metadata into what it records with the lensfold filter on.

The plug-in and its recording module are installed with scripts/install-user into an isolated
configuration holding the scene of the install test (the bundled sample with a lensfold filter)
and a simple-output profile recording into a temporary directory. Short recordings are started
and stopped through obs-websocket: an MKV and an MP4 must carry the metadata afterwards (read
back with ffprobe) and decode completely, an FLV is skipped; a second run with the switch off in
global.ini leaves its recording as OBS wrote it. OBS's log holds a "[Lensfold]" line for each.

Usage: test-obs-recording.py --install-user SCRIPT --build-dir DIR --sample PNG"""

import glob
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
# The install test's configuration, start-up and checks, shared rather than copied.
loader = importlib.util.spec_from_file_location("install_test", os.path.join(here, "test-obs-studio.py"))
install_test = importlib.util.module_from_spec(loader)
loader.loader.exec_module(install_test)
check = install_test.check
sys.path.insert(0, os.path.join(here, "..", "convert"))
import mesh_reader  # noqa: E402


def read_log(config):
    logs = sorted(glob.glob(os.path.join(config, "obs-studio", "logs", "*.txt")))
    return open(logs[-1], encoding="utf-8", errors="replace").read() if logs else ""


def wait_for_line(config, words, seconds=30):
    """The first line of OBS's log holding all the words, once it is there; None if it never is."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for line in read_log(config).splitlines():
            if all(w in line for w in words):
                return line.split(": ", 1)[-1]
        time.sleep(0.2)
    return None


def record(client, seconds=1.5, during=None):
    """One recording, with what during() does in its middle; returns its path as OBS names it."""
    client.request("StartRecord")
    end = time.monotonic() + 10
    while time.monotonic() < end and not client.request("GetRecordStatus")[1].get("outputActive"):
        time.sleep(0.1)
    time.sleep(seconds / 2)
    if during:
        during()
    time.sleep(seconds / 2)
    status, data = client.request("StopRecord")
    if not status["result"]:
        raise RuntimeError("StopRecord: %s" % status)
    return data["outputPath"]


def side_data(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-select_streams", "v", path],
                       capture_output=True, text=True)
    streams = json.loads(p.stdout or "{}").get("streams", [])
    return streams[0].get("side_data_list", []) if streams else None


def decodes_completely(path):
    """Every frame decodes without an error; returns the frame count (0 when it does not)."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v", "-f", "framemd5", "-"],
                       capture_output=True, text=True)
    frames = [line for line in p.stdout.splitlines() if line and not line.startswith("#")]
    return len(frames) if p.returncode == 0 and not p.stderr.strip() else 0


def run_obs(tmp, args, switch_on, session):
    """Starts OBS on a fresh configuration, runs session(client, config), stops OBS."""
    config = os.path.join(tmp, "config")
    shutil.rmtree(config, ignore_errors=True)
    recordings = os.path.join(tmp, "recordings")
    os.makedirs(recordings, exist_ok=True)
    env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               XDG_DATA_HOME=os.path.join(tmp, "data"), HOME=tmp)
    install_test.write_config(config, args.sample)
    with open(os.path.join(config, "obs-studio", "global.ini"), "a") as f:
        if not switch_on:
            f.write("\n[Lensfold]\nWriteVR180Metadata=false\n")
    with open(os.path.join(config, "obs-studio", "basic", "profiles", "lensfold-test", "basic.ini"), "a") as f:
        f.write("\n[Output]\nMode=Simple\n\n[SimpleOutput]\nFilePath=%s\nRecFormat=mkv\nRecQuality=Stream\n"
                "RecEncoder=x264\nVBitrate=1000\nPreset=ultrafast\n" % recordings)
    installed = subprocess.run([args.install_user, args.build_dir], env=env, capture_output=True, text=True)
    check("scripts/install-user installs the recording module beside the plug-in", installed.returncode == 0 and
          os.path.isfile(os.path.join(config, "obs-studio", "plugins", "lensfold-vr180", "bin", "64bit",
                                      "lensfold-vr180.so")), installed.stderr)
    port = install_test.free_port()
    obs = install_test.start_obs(env, tmp, port)
    try:
        client = install_test.connect(port, obs, time.monotonic() + 30)
        if check("OBS Studio starts and obs-websocket answers", client is not None, "exit status %s" % obs.poll()):
            try:
                session(client, config)
            finally:
                client.close()
        install_test.stop_obs(obs)
        print("".join("  log: %s\n" % line for line in read_log(config).splitlines() if "[Lensfold] VR180" in line),
              end="")
    finally:
        if obs.poll() is None:
            os.killpg(obs.pid, signal.SIGKILL)
            obs.wait()


def switched_on(client, config):
    for fmt in ("mkv", "mp4"):
        client.request("SetProfileParameter",
                       {"parameterCategory": "SimpleOutput", "parameterName": "RecFormat", "parameterValue": fmt})
        path = record(client)
        line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
        check("%s: OBS's log tells the metadata was written (%s)" % (fmt, line),
              line == "[Lensfold] VR180 metadata written into %s (stereo left-right)" % path)
        side = side_data(path) or []
        print("  %s side data: %s" % (fmt, json.dumps(side)))
        kinds = {d["side_data_type"]: d for d in side}
        check("%s: the recording reads back as VR180 stereo left-right" % fmt,
              kinds.get("Stereo 3D", {}).get("type") == "side by side" and
              kinds.get("Spherical Mapping", {}).get("projection") == "tiled equirectangular" and
              abs(kinds["Spherical Mapping"]["bound_left"] - 512) <= 1, side)
        frames = decodes_completely(path)
        check("%s: the recording decodes completely (%d frames)" % (fmt, frames), frames > 10)
        check("%s: no temporary is left beside it" % fmt,
              not [n for n in os.listdir(os.path.dirname(path)) if n.startswith(".")])
        os.remove(path)
    client.request("SetProfileParameter",
                   {"parameterCategory": "SimpleOutput", "parameterName": "RecFormat", "parameterValue": "flv"})
    path = record(client, 1.0)
    line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
    check("flv: skipped with its reason (%s)" % line, line is not None and "skipped" in line and "MP4 and MKV" in line)
    os.remove(path)
    # With the filter disabled the scene shows no VR180.
    client.request("SetProfileParameter",
                   {"parameterCategory": "SimpleOutput", "parameterName": "RecFormat", "parameterValue": "mkv"})
    client.request("SetSourceFilterEnabled", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                              "filterEnabled": False})
    path = record(client, 1.0)
    line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
    check("filter disabled: skipped with its reason (%s)" % line,
          line is not None and "no enabled lensfold filter" in line and side_data(path) == [])


def set_format(client, fmt):
    client.request("SetProfileParameter",
                   {"parameterCategory": "SimpleOutput", "parameterName": "RecFormat", "parameterValue": fmt})


def is_vr180(path):
    kinds = {d["side_data_type"]: d for d in side_data(path) or []}
    return kinds.get("Stereo 3D", {}).get("type") == "side by side" and \
        kinds.get("Spherical Mapping", {}).get("projection") == "tiled equirectangular"


def skipped_for(client, config, words, during=None, warning=()):
    """One MKV recording that must be left untagged: warned at its start (or, with warning, when
    during() has done its part), skipped at its end with the reason holding all the words."""
    path = record(client, 1.0, during)
    line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
    warned = wait_for_line(config, ["[Lensfold] This recording will not be tagged VR180"] + list(warning or words), 2)
    ok = line is not None and "skipped" in line and all(w in line for w in words) and warned is not None
    ok = ok and side_data(path) == []
    os.remove(path)
    return ok, line


def decisions(client, config):
    """The recording module's decision table: a canvas other than the filter's picture and a
    calibration view on (at the start, or only for a moment while it runs) leave the recording
    untagged, each with its reason; OBS's automatic remux gets the metadata too."""
    set_format(client, "mkv")
    client.request("SetSourceFilterEnabled", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                              "filterEnabled": True})
    video = {"baseWidth": 1280, "baseHeight": 720, "outputWidth": 1280, "outputHeight": 720}
    client.request("SetVideoSettings", video)
    ok, line = skipped_for(client, config, ["is 1024 x 512, the canvas 1280 x 720", "Fit the canvas"])
    check("canvas 1280 x 720 for a 1024 x 512 picture: warned at start, skipped with what to do (%s)" % line, ok)
    # The canvas scaled alike both ways keeps the eyes: tagged. Squeezed one way: left untagged.
    client.request("SetVideoSettings", {"baseWidth": 1024, "baseHeight": 512, "outputWidth": 512,
                                        "outputHeight": 256})
    path = record(client, 1.0)
    line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
    check("canvas 1024 x 512 recorded at 512 x 256: tagged (%s)" % line,
          line is not None and "written into" in line and is_vr180(path))
    os.remove(path)
    client.request("SetVideoSettings", {"baseWidth": 1024, "baseHeight": 512, "outputWidth": 768,
                                        "outputHeight": 512})
    ok, line = skipped_for(client, config, ["OBS records at 768 x 512, scaled from the canvas of 1024 x 512"])
    check("canvas 1024 x 512 recorded at 768 x 512: warned at start, skipped with what to do (%s)" % line, ok)
    client.request("SetVideoSettings", {"baseWidth": 1024, "baseHeight": 512, "outputWidth": 1024,
                                        "outputHeight": 512})

    client.request("SetSourceFilterSettings", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                               "filterSettings": {"calibration_view": "circles"}, "overlay": True})
    ok, line = skipped_for(client, config, ["calibration view", "circles"])
    check("calibration view on: warned at start, skipped with what to do (%s)" % line, ok)
    client.request("SetSourceFilterSettings", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                               "filterSettings": {"calibration_view": "off"}, "overlay": True})
    check("the log says when the calibration view goes off",
          wait_for_line(config, ["[Lensfold] Calibration view off"], 5) is not None)

    # Off at the start and at the stop, on for a moment in between (until the filter has taken
    # it, and a frame or two more): the file shows the view.
    def set_view(view):
        client.request("SetSourceFilterSettings", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                                   "filterSettings": {"calibration_view": view}, "overlay": True})

    def view_for_a_moment():
        set_view("overlay")
        wait_for_line(config, ["[Lensfold] Calibration view on: overlay"], 5)
        time.sleep(0.05)
        set_view("off")
    ok, line = skipped_for(client, config, ["calibration view", "overlay"], view_for_a_moment,
                           ["calibration view", "overlay", "switched on while it ran"])
    check("calibration view on in the middle of a recording: warned, skipped with what to do (%s)" % line, ok)

    client.request("SetProfileParameter",
                   {"parameterCategory": "Video", "parameterName": "AutoRemux", "parameterValue": "true"})
    path = record(client, 1.0)
    mp4 = os.path.splitext(path)[0] + ".mp4"
    line = wait_for_line(config, ["[Lensfold] VR180 metadata written into %s" % mp4], 45)
    check("automatic remux: the MP4 OBS makes of the MKV is tagged too (%s)" % line,
          line is not None and os.path.isfile(mp4) and is_vr180(mp4) and decodes_completely(mp4) > 10 and
          is_vr180(path))
    client.request("SetProfileParameter",
                   {"parameterCategory": "Video", "parameterName": "AutoRemux", "parameterValue": "false"})
    for f in (path, mp4):
        if os.path.exists(f):
            os.remove(f)

    # A detail level: the recording carries the mesh that unsquishes its eyes, not equi.
    client.request("SetSourceFilterSettings", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                               "filterSettings": {"detail": "4"}, "overlay": True})
    client.request("SetVideoSettings", {"baseWidth": 688, "baseHeight": 352, "outputWidth": 688,
                                        "outputHeight": 352})
    path = record(client, 1.0)
    line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
    try:
        _, mode, encoding, meshes = mesh_reader.read(path)
    except mesh_reader.FormatError as e:
        mode, encoding, meshes = None, None, str(e)
    check("detail 4: the recording carries a mesh projection (%s; %s, %s meshes)" %
          (line, encoding, len(meshes) if isinstance(meshes, list) else meshes),
          line is not None and "written" in line and isinstance(meshes, list) and len(meshes) == 1 and mode == 1 and
          decodes_completely(path) > 10)
    os.remove(path)
    client.request("SetSourceFilterSettings", {"sourceName": install_test.SOURCE, "filterName": install_test.FILTER,
                                               "filterSettings": {"detail": "1"}, "overlay": True})
    client.request("SetVideoSettings", {"baseWidth": 1024, "baseHeight": 512, "outputWidth": 1024,
                                        "outputHeight": 512})


def switched_off(client, config):
    path = record(client)
    line = wait_for_line(config, ["[Lensfold] VR180 metadata", path])
    check("switched off: OBS's log tells why (%s)" % line, line is not None and "switched off" in line)
    check("switched off: the recording carries no spherical metadata",
          side_data(path) == [] and decodes_completely(path) > 10, side_data(path))


def main():
    args = install_test.parse_arguments()
    if not os.environ.get("DISPLAY") or not shutil.which("obs"):
        print("FAIL: needs an X display (scripts/with-display) and OBS Studio's obs program")
        return 1
    tmp = tempfile.mkdtemp(prefix="lensfold-obs-recording-")
    try:
        run_obs(tmp, args, True, lambda client, config: (switched_on(client, config), decisions(client, config)))
        run_obs(tmp, args, False, switched_off)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return install_test.finish()


if __name__ == "__main__":
    sys.exit(main())
