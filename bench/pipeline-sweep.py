#!/usr/bin/env python3
"""How the converter's stages share the cores with the encoder: whole conversions of the video
benchmark's clips (made as bench/video-throughput.py makes them, clip-SIZE.mp4 in CLIP_DIR) with the
remap pool's size, its workers' nice value, the encoder's thread count, the queues' depth and when
the taps are derived varied through the environment, beside ffmpeg decoding and encoding with no
remap (of the fisheye clip, and of the remapped picture: the encoder's own cost on what it is given),
interleaved round after round on the same cores. The waits are the converter's --verbose line
"waits: ...": the encoder's wait for frames is time the conversion could have been faster.

The knobs are not in the product: build a scratch copy with them,
  git apply bench/pipeline-knobs.patch (in a copy of the tree), cmake --build, and give its
  lensfold-convert (LENSFOLD_POOL, LENSFOLD_POOL_NICE, LENSFOLD_X264_THREADS, LENSFOLD_QCAP,
  LENSFOLD_NO_PREPARE).
Run under one X display (scripts/with-display).

usage: pipeline-sweep.py CONVERTER CLIP_DIR [--rounds N] [--cores LIST ...] [--sampling S] [SIZE ...]
SWEEP_CASES="name;name" runs only those cases. Prints one JSON object per run, then a Markdown
table of medians per case.
"""
import json
import os
import re
import runpy
import statistics
import subprocess
import sys
import time
import types

here = os.path.dirname(os.path.abspath(__file__))
# The whole-conversion benchmark's helpers (its encoder settings, its option reader), loaded from
# its file: its name has a hyphen, so it cannot be imported.
vt = types.SimpleNamespace(**runpy.run_path(os.path.join(here, "video-throughput.py"), run_name="video_throughput"))


WAITS = re.compile(r"waits: the encoder ([0-9.]+) s for frames; the filter ([0-9.]+) s for decoded frames, "
                   r"([0-9.]+) s for the encoder; the decoder ([0-9.]+) s for the filter")
WAIT_KEYS = ("encoder_waits", "filter_waits_frames", "filter_waits_encoder", "decoder_waits")


def configs(n):
    """The cases for n cores: name, environment."""
    cases = [("default", {}),
             ("pool %d" % max(n * 2 // 3, 1), {"LENSFOLD_POOL": str(max(n * 2 // 3, 1))}),
             ("pool %d" % max(n // 3, 1), {"LENSFOLD_POOL": str(max(n // 3, 1))}),
             ("pool nice +5", {"LENSFOLD_POOL_NICE": "5"}),
             ("pool nice +19", {"LENSFOLD_POOL_NICE": "19"}),
             ("x264 threads %d" % n, {"LENSFOLD_X264_THREADS": str(n)}),
             ("x264 threads %d" % (n * 2), {"LENSFOLD_X264_THREADS": str(n * 2)}),
             ("queues 1", {"LENSFOLD_QCAP": "1"}),
             ("queues 4", {"LENSFOLD_QCAP": "4"}),
             ("queues 1, pool nice +5", {"LENSFOLD_QCAP": "1", "LENSFOLD_POOL_NICE": "5"}),
             ("taps at the first frame", {"LENSFOLD_NO_PREPARE": "1"})]
    only = os.environ.get("SWEEP_CASES")
    return [c for c in cases if not only or c[0] in only.split(";")]


def main():
    args = sys.argv[1:]
    rounds = int((vt.take_values(args, "--rounds") or [3])[-1])
    core_sets = vt.take_values(args, "--cores")
    sampling = (vt.take_values(args, "--sampling") or ["fast"])[-1]
    converter, clips = args[:2]
    sizes = args[2:] or ["1920x960", "3840x1920"]
    core_sets = core_sets or ["2-14"]
    rows = []
    for cores in core_sets:
        n = count_cores(cores)
        for size in sizes:
            clip = os.path.join(clips, "clip-%s.mp4" % size)
            out = os.path.join(clips, "sweep-out.mp4")
            log = os.path.join(clips, "sweep-log.txt")
            pin = ["taskset", "-c", cores]
            cases = [(name, env, pin + [converter, "--quiet", "--verbose", "--sampling", sampling, "--codec", "h264",
                                        "--preset", "veryfast", "--crf", str(vt.CRF), clip, "-o", out])
                     for name, env in configs(n)]
            cases.append(("ffmpeg no remap", {}, pin + ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip,
                                                        *vt.encoder("h264", "veryfast"), out]))
            # The encoder's own cost on the remapped picture (the fisheye input's black corners
            # are cheaper to encode): our output, made once at the clip's quality, decoded and
            # encoded again.
            remapped = os.path.join(clips, "remapped-%s.mp4" % size)
            if not os.path.exists(remapped):
                subprocess.run([converter, "--quiet", "--sampling", sampling, "--codec", "h264", "--preset",
                                "veryfast", "--crf", "16", clip, "-o", remapped], check=True,
                               stdout=subprocess.DEVNULL)
            cases.append(("ffmpeg no remap, remapped picture", {},
                          pin + ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", remapped,
                                 *vt.encoder("h264", "veryfast"), out]))
            runs = {name: [] for name, _, _ in cases}
            for r in range(rounds):
                for name, env, cmd in cases:
                    if os.path.exists(out):
                        os.remove(out)
                    load = os.getloadavg()[0]
                    seconds, cpu, peak = timed_env(cmd, dict(os.environ, **env), log)
                    run = {"cores": cores, "size": size, "case": name, "round": r, "seconds": round(seconds, 3),
                           "cpu_s": round(cpu, 2), "peak_mib": round(peak),
                           "load": round((load + os.getloadavg()[0]) / 2, 1)}
                    waits = WAITS.search(open(log).read())
                    if waits:
                        for key, value in zip(WAIT_KEYS, waits.groups()):
                            run[key] = float(value)
                    print(json.dumps(run), flush=True)
                    runs[name].append(run)
            base = statistics.median(x["seconds"] for x in runs["ffmpeg no remap"])
            for name, _, _ in cases:
                rs = runs[name]
                row = {"cores": cores, "size": size, "case": name}
                for key in ("seconds", "cpu_s", "peak_mib", "load") + WAIT_KEYS:
                    vals = [x[key] for x in rs if key in x]
                    row[key] = statistics.median(vals) if vals else None
                row["vs_bare"] = row["seconds"] / base
                rows.append(row)
    print("\n| cores | size | case | s | / no remap | CPU s | peak MiB | encoder waits for frames s "
          "| filter waits for frames s | filter waits for the encoder s | decoder waits for the filter s | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    f = lambda v: "" if v is None else "%.2f" % v
    for r in rows:
        print("| %s | %s | %s | %.2f | %.3f | %.1f | %d | %s | %.1f |" %
              (r["cores"], r["size"], r["case"], r["seconds"], r["vs_bare"], r["cpu_s"], r["peak_mib"],
               " | ".join(f(r[k]) for k in WAIT_KEYS), r["load"]))


def count_cores(text):
    """The number of cores in a taskset list such as 2-14 or 2,4,6-8."""
    n = 0
    for part in text.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


def timed_env(cmd, env, log):
    """As video-throughput.py's timed(), in an environment of its own."""
    start = time.monotonic()
    with open(log, "w") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


if __name__ == "__main__":
    main()
