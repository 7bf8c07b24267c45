#!/usr/bin/env python3
"""--stabilize on this machine: how fast the first pass measures the camera's motion, what a
stabilised conversion costs against the same conversion without it, the tests' cases (shake
before and after, the pan kept, the measurement's error, the frames eased at the bound), and how
far the measured orientation drifts from the truth over a minute of hand-held video.

The clips are the stabilisation tests' (tests/convert/test-stabilize.py): the reference model's
scene with depth along a known camera path (a pan of 6 degrees/s with 1-3 degree shake at 2-8 Hz
and a ball walking through), 190-degree lenses, drawn at 640 x 320 and scaled up with lanczos for
the large frames (the measuring works at 540 rows whatever the frame), H.264 CRF 18.

usage: stabilize-throughput.py CONVERTER SHAKY_CLIP WORK_DIR [--rounds N] [--before CONVERTER] [--speed-only]
                               [--engines cpu,obs]

--before times a second converter (an earlier build) in the same rounds, interleaved with the
first, so that the two ratios share the machine's load; --speed-only leaves out the cases and the
minute of walking; --engines names the engines timed (both by default).
"""
import importlib.util
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("ts", os.path.join(HERE, "..", "tests", "convert", "test-stabilize.py"))
ts = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ts)


def draw(shaky, path, frames, width=640, height=320, scale=None):
    path_file = path + ".path"
    with open(path_file, "w") as f:
        for frame in frames:
            f.write(" ".join("%.9f" % v for v in frame) + "\n")
    drawer = subprocess.Popen([shaky, str(width), str(height), str(ts.FOV), path_file], stdout=subprocess.PIPE)
    scaling = ["-vf", "scale=%s:flags=lanczos" % scale] if scale else []
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (width, height),
                    "-r", str(ts.RATE), "-i", "-", *scaling, *ts.ENCODE, path], stdin=drawer.stdout, check=True)
    drawer.stdout.close()
    drawer.wait()


def lens_options(width, height):
    return ts.Stabilize.lens_options(None, width, height)


def run(converter, clip, out, width, height, *options):
    start = time.monotonic()
    p = subprocess.run([converter, clip, "-o", out, "--force", "--preset", "veryfast", *lens_options(width, height),
                        *options], capture_output=True, text=True)
    seconds = time.monotonic() - start
    if p.returncode != 0:
        raise SystemExit(p.stderr)
    rate = re.search(r"measured at ([0-9.]+) frames/s", p.stderr)
    return seconds, float(rate.group(1)) if rate else None, p.stderr


def take_value(args, name, default):
    """The value after name in args, both taken out of them; default without it."""
    if name not in args:
        return default
    i = args.index(name)
    value = args[i + 1]
    del args[i:i + 2]
    return value


def print_speed(rows):
    print("\n| frame | engine | measuring, frames/s | unstabilised, frames/s | stabilised, frames/s | time ratio |")
    print("|---|---|---|---|---|---|")
    for size, engine, rate, p, s, ratio in rows:
        print("| %s | %s | %.0f | %.1f | %.1f | %.2f |" % (size, engine, rate, p, s, ratio))


def main():
    args = sys.argv[1:]
    rounds = int(take_value(args, "--rounds", 3))
    before = take_value(args, "--before", None)
    speed_only = "--speed-only" in args
    if speed_only:
        args.remove("--speed-only")
    engines = tuple(take_value(args, "--engines", "cpu,obs").split(","))
    converter, shaky, work = args
    os.makedirs(work, exist_ok=True)
    print("load average before: %.1f" % os.getloadavg()[0])

    rows = []
    frames = ts.camera_path(4.0)
    for size in ("1920x960", "3840x1920"):
        width, height = map(int, size.split("x"))
        clip = os.path.join(work, "walk-%s.mp4" % size)
        if not os.path.exists(clip):
            draw(shaky, clip, frames, scale="%d:%d" % (width, height))
        for engine in engines:
            builds = [("", converter)] + ([("before", before)] if before else [])
            times = {name: ([], [], []) for name, _ in builds}
            for _ in range(rounds):
                for name, program in builds:
                    plain, steady, measure = times[name]
                    plain.append(run(program, clip, os.path.join(work, "plain.mp4"), width, height, "--engine",
                                     engine)[0])
                    seconds, rate, _ = run(program, clip, os.path.join(work, "steady.mp4"), width, height,
                                           "--engine", engine, "--stabilize", "1.0")
                    steady.append(seconds)
                    measure.append(rate)
            for name, _ in builds:
                plain, steady, measure = times[name]
                p, s = statistics.median(plain), statistics.median(steady)
                label = engine + (" (%s)" % name if name else "")
                rows.append((size, label, statistics.median(measure), len(frames) / p, len(frames) / s, s / p))

    if speed_only:
        print_speed(rows)
        print("load average after: %.1f" % os.getloadavg()[0])
        return

    # The tests' cases: shake before and after, the pan kept, the measurement's error, the bound.
    accuracy = []
    for name, width, height, path, extra in (
            ("walk 2:1, 768x384", 768, 384, {}, []),
            ("walk 16:9, 768x432, --horizon-lock", 768, 432, {}, ["--horizon-lock"]),
            ("tripod 2:1, 640x320", 640, 320, {"pan": 0, "shake": 0}, []),
            ("shake x3 2:1, 768x384", 768, 384, {"shake": 3.0}, [])):
        frames = ts.camera_path(3.0, **path)
        clip = os.path.join(work, "case-%d.mp4" % len(accuracy))
        draw(shaky, clip, frames, width, height)
        motion_file = clip + ".motion"
        _, _, err = run(converter, clip, clip + "-vr180.mp4", width, height, "--engine", "obs", "--stabilize", "1.0",
                        "--motion-file", motion_file, *extra)
        motion = ts.read_motion_file(motion_file)
        truth = [ts.turn(*f[:3]) for f in frames]
        truth = [ts.matmul(ts.transposed(truth[0]), m) for m in truth]
        errors = [ts.angle(ts.matmul(ts.transposed(m[1]), t)) for m, t in zip(motion, truth)]
        seen = [ts.matmul(t, m[3]) for m, t in zip(motion, truth)]
        a, b = len(frames) // 3, 2 * len(frames) // 3
        bound = re.search(r"(\d+) frames \(([0-9.]+) %\) eased", err)
        accuracy.append((name, ts.high_pass(truth, 5), ts.high_pass(seen, 5), ts.yaw_of(seen[b]) - ts.yaw_of(seen[a]),
                         path.get("pan", 6.0) * (b - a) / ts.RATE, max(errors), errors[-1],
                         "%s (%s %%)" % bound.groups()))

    # A minute of walking: the drift of the measured orientation from the truth.
    minute = ts.camera_path(60.0)
    clip = os.path.join(work, "minute.mp4")
    if not os.path.exists(clip):
        draw(shaky, clip, minute)
    motion = os.path.join(work, "minute.motion")
    _, _, err = run(converter, clip, os.path.join(work, "minute-vr180.mp4"), 640, 320, "--stabilize", "1.0",
                    "--motion-file", motion)
    measured = ts.read_motion_file(motion)
    truth = [ts.turn(*f[:3]) for f in minute]
    truth = [ts.matmul(ts.transposed(truth[0]), m) for m in truth]
    errors = [ts.angle(ts.matmul(ts.transposed(m[1]), t)) for m, t in zip(measured, truth)]
    seen = [ts.matmul(t, m[3]) for m, t in zip(measured, truth)]

    print_speed(rows)
    print("\n| case (3 s) | shake before, degrees RMS | after | pan over the middle second | error, largest | "
          "at the end | frames eased at the bound |")
    print("|---|---|---|---|---|---|---|")
    for name, before, after, pan, want, largest, end, bound in accuracy:
        print("| %s | %.3f | %.4f | %.2f of %.2f | %.3f | %.3f | %s |" % (name, before, after, pan, want, largest, end,
                                                                       bound))
    print("\n60 s clip (%d frames, 640 x 320): drift at the end %.3f degrees, largest error %.3f degrees, "
          "shake (high-pass RMS) %.3f degrees before, %.4f after; %s" %
          (len(minute), errors[-1], max(errors), ts.high_pass(truth, 5), ts.high_pass(seen, 5),
           err.strip().splitlines()[0]))
    print("load average after: %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
