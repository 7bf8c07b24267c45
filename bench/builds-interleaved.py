#!/usr/bin/env python3
"""Two builds of lensfold-convert (before and after a change) and ffmpeg's v360 bilinear, the whole
default conversion of the same clips with the same encoder, interleaved round after round on the same
cores: each round runs the three in turn, so that the machine's load reaches them alike, and the
ratios are taken within a round (their medians printed beside the medians of the times). Peak
memory is the process's largest resident set (from wait4), CPU time user + system. The clips are
dual-fisheye H.264 files, made as bench/video-throughput.py makes them.

usage: builds-interleaved.py BEFORE AFTER CLIP ... [--rounds N] [--cores LIST] [--codec C --preset P]
Run under one X display (scripts/with-display). Prints one JSON object per run, then a Markdown table.
"""
import json
import os
import runpy
import statistics
import subprocess
import sys
import types

here = os.path.dirname(os.path.abspath(__file__))
# The whole-conversion benchmark's helpers (its encoder settings, timing and option reader).
vt = types.SimpleNamespace(**runpy.run_path(os.path.join(here, "video-throughput.py"), run_name="video_throughput"))


def size_of(clip):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                            "stream=width,height,nb_read_packets", "-of", "json", clip], check=True,
                           capture_output=True, text=True).stdout
    s = json.loads(probe)["streams"][0]
    return "%dx%d" % (s["width"], s["height"]), int(s["nb_read_packets"])


def main():
    args = sys.argv[1:]
    rounds = int((vt.take_values(args, "--rounds") or [5])[-1])
    cores = (vt.take_values(args, "--cores") or [",".join(str(c) for c in sorted(os.sched_getaffinity(0)))])[-1]
    codec = (vt.take_values(args, "--codec") or ["h264"])[-1]
    preset = (vt.take_values(args, "--preset") or ["veryfast"])[-1]
    before, after, clips = args[0], args[1], args[2:]
    pin = ["taskset", "-c", cores]
    work = os.path.join(os.path.dirname(os.path.abspath(clips[0])), "builds-interleaved")
    os.makedirs(work, exist_ok=True)
    tags = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]
    geometry = "v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs:interp=line"
    table = []
    for clip in clips:
        size, frames = size_of(clip)
        ours = ["--quiet", "--codec", codec, "--preset", preset, "--crf", str(vt.CRF), clip, "-o"]
        programs = [("before", pin + [before] + ours), ("after", pin + [after] + ours),
                    ("v360 bilinear", pin + ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip, "-vf", geometry,
                                             *vt.encoder(codec, preset), *tags])]
        runs = {name: [] for name, _ in programs}
        for r in range(rounds):
            load = os.getloadavg()[0]
            for k, (name, cmd) in enumerate(programs):
                out = os.path.join(work, "out-%s-%d.mp4" % (size, k))
                if os.path.exists(out):
                    os.remove(out)
                seconds, cpu, peak = vt.timed(cmd + [out])
                run = {"size": size, "frames": frames, "program": name, "round": r, "seconds": round(seconds, 3),
                       "cpu_s": round(cpu, 3), "peak_mib": round(peak)}
                print(json.dumps(run), flush=True)
                runs[name].append(run)
            loads = runs.setdefault("load", [])
            loads.append((load + os.getloadavg()[0]) / 2)

        def med(name, key):
            return statistics.median(r[key] for r in runs[name])

        def ratio(a, b, key):
            return statistics.median(x[key] / y[key] for x, y in zip(runs[a], runs[b]))

        table.append((size, frames, med("before", "seconds"), med("after", "seconds"), med("v360 bilinear", "seconds"),
                      ratio("before", "after", "seconds"), ratio("v360 bilinear", "after", "seconds"),
                      ratio("v360 bilinear", "before", "seconds"), med("before", "cpu_s"), med("after", "cpu_s"),
                      med("before", "peak_mib"), med("after", "peak_mib"), med("v360 bilinear", "peak_mib"),
                      statistics.median(runs["load"])))
    print("\nCores: taskset -c %s; %d rounds; %s %s CRF %d; ratios are medians of each round's.\n" %
          (cores, rounds, codec, preset, vt.CRF))
    print("| size | frames | before s | after s | v360 s | before / after | v360 / after | v360 / before "
          "| CPU s before | after | peak MiB before | after | v360 | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in table:
        print("| %s | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.2f | %d | %d | %d | %.1f |" % row)


if __name__ == "__main__":
    main()
