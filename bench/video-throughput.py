#!/usr/bin/env python3
"""End-to-end video conversion on this CPU: lensfold-convert (decode, the filter's mapping applied by
the CPU engine or the filter rendered in a headless libobs, encode, mux) against the ffmpeg
program's v360 (fisheye to half-equirectangular, side by side) with the same encoder, preset and
CRF, on the same dual-fisheye H.264 clip.

Each run is a whole conversion, start-up included, as a user runs it; the rate is frames / wall
time, the CPU time is user + system of the process, and the peak memory is the process's largest
resident set (from wait4). The programs of a case run in turn, round after round (interleaved, so
that a change in the machine's load reaches all of them alike); the table shows each one's median
over the rounds and the load average (1 minute) around its runs. Prints one JSON object per run,
then a Markdown table.

lensfold-convert's default is Sharp with --engine auto (the CPU engine on a software renderer);
v360's default interpolation is bilinear ("line"), its sharpest lanczos.

usage: video-throughput.py CONVERTER SAMPLE_PNG WORK_DIR [--rounds N] [SIZE:FRAMES:CODEC:PRESET ...]
(default 1920x960:120:h264:veryfast 3840x1920:120:h264:veryfast 7680x3840:12:hevc:ultrafast;
H.264 in common levels stops at 4096 pixels across, so the 8K case encodes HEVC)
"""
import json
import os
import statistics
import subprocess
import sys
import time

CRF = 20


def timed(cmd):
    """Wall seconds, CPU seconds (user + system) and peak resident MiB of a command."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def encoder(codec, preset):
    if codec == "hevc":
        return ["-c:v", "libx265", "-preset", preset, "-crf", str(CRF), "-x265-params", "log-level=error"]
    return ["-c:v", "libx264", "-preset", preset, "-crf", str(CRF)]


def main():
    args = sys.argv[1:]
    rounds = 3
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    converter, sample, work = args[:3]
    cases = args[3:] or ["1920x960:120:h264:veryfast", "3840x1920:120:h264:veryfast", "7680x3840:12:hevc:ultrafast"]
    os.makedirs(work, exist_ok=True)
    rows = []
    for case in cases:
        size, frames, codec, preset = case.split(":")
        w, h = (int(x) for x in size.split("x"))
        clip = os.path.join(work, "clip-%s.mp4" % size)
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-loop", "1", "-framerate", "30", "-i", sample,
                        "-vf", "scale=%d:%d:flags=bicubic,rotate=0.01*n,format=yuv420p" % (w, h),
                        "-frames:v", frames, "-c:v", "libx264", "-preset", "veryfast", "-crf", "16",
                        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", clip], check=True)
        ours = [converter, "--quiet", "--codec", codec, "--preset", preset, "--crf", str(CRF), clip, "-o"]
        v360 = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip, "-vf"]
        tags = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]
        geometry = "v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs:interp="
        programs = [
            ("lensfold-convert (default: Sharp, auto = cpu)", ours),
            ("lensfold-convert --sampling fast", ours[:1] + ["--sampling", "fast"] + ours[1:]),
            ("lensfold-convert --engine obs (Sharp)", ours[:1] + ["--engine", "obs"] + ours[1:]),
            ("ffmpeg v360 bilinear", v360 + [geometry + "line", *encoder(codec, preset), *tags]),
            ("ffmpeg v360 lanczos", v360 + [geometry + "lanczos", *encoder(codec, preset), *tags]),
        ]
        runs = {name: [] for name, _ in programs}
        for r in range(rounds):
            for k, (name, cmd) in enumerate(programs):
                out = os.path.join(work, "out-%s-%d.mp4" % (size, k))
                load = os.getloadavg()[0]
                seconds, cpu, peak = timed(cmd + [out])
                run = {"size": size, "frames": int(frames), "codec": codec, "preset": preset, "crf": CRF,
                       "program": name, "round": r, "seconds": round(seconds, 2),
                       "fps": round(int(frames) / seconds, 2), "cpu_ms_per_frame": round(cpu * 1000 / int(frames)),
                       "peak_mib": round(peak), "output_kib": os.path.getsize(out) // 1024,
                       "load": round((load + os.getloadavg()[0]) / 2, 1)}
                print(json.dumps(run), flush=True)
                runs[name].append(run)
        for name, _ in programs:
            rs = runs[name]
            rows.append({"size": size, "frames": int(frames), "codec": codec, "preset": preset, "program": name,
                         "fps": statistics.median(r["fps"] for r in rs),
                         "fps_runs": [r["fps"] for r in rs],
                         "cpu": statistics.median(r["cpu_ms_per_frame"] for r in rs),
                         "peak": statistics.median(r["peak_mib"] for r in rs),
                         "kib": statistics.median(r["output_kib"] for r in rs),
                         "load": statistics.median(r["load"] for r in rs)})
    print("\n| size | frames | encoder | program | fps (median) | fps per round | CPU ms / frame | peak MiB "
          "| output KiB | load |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %s %s CRF %d | %s | %.1f | %s | %d | %d | %d | %.1f |" %
              (r["size"], r["frames"], r["codec"], r["preset"], CRF, r["program"], r["fps"],
               " ".join("%.1f" % f for f in r["fps_runs"]), r["cpu"], r["peak"], r["kib"], r["load"]))
    print("\n| size | ratio | fps ratio | target | status |")
    print("|---|---|---|---|---|")
    for size in dict.fromkeys(r["size"] for r in rows):
        by = {r["program"]: r for r in rows if r["size"] == size}
        line, lanczos = by["ffmpeg v360 bilinear"]["fps"], by["ffmpeg v360 lanczos"]["fps"]
        for label, ours, theirs, target in [
                ("lensfold-convert default / v360 bilinear", by["lensfold-convert (default: Sharp, auto = cpu)"],
                 line, 1.0),
                ("lensfold-convert Sharp / v360 lanczos", by["lensfold-convert (default: Sharp, auto = cpu)"],
                 lanczos, 1.0),
                ("lensfold-convert Fast / v360 bilinear", by["lensfold-convert --sampling fast"], line, 1.0),
                ("lensfold-convert --engine obs / v360 bilinear", by["lensfold-convert --engine obs (Sharp)"],
                 line, 0.5)]:
            ratio = ours["fps"] / theirs
            print("| %s | %s | %.2f | ≥ %.1f | %s |" % (size, label, ratio, target, "met" if ratio >= target else
                                                         "missed"))


if __name__ == "__main__":
    main()
