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
v360's default interpolation is bilinear ("line"), its sharpest lanczos; "no remap" is the ffmpeg
program decoding and encoding the clip with the same encoder and nothing between, the bound a
remap cannot beat. Every program runs under taskset on the same cores (--cores, default every core
this process may use). The default converter runs with --verbose, and its log line "first frame
remapped ... s after it was decoded" gives the start-up a short clip feels.

Then the issue's targets, each with its figure and status: the default at least v360 bilinear's
rate at every size and clip, Sharp at least 1.2x v360 lanczos, Fast at least 1.05x v360 bilinear
and within 1.02x of no remap, a clip of 3 frames or fewer within 1.2x of v360's time with its first
frame out at most 0.3 s after it was decoded, and the default's peak memory no higher than v360's.

usage: video-throughput.py CONVERTER SAMPLE_PNG WORK_DIR [--rounds N] [--cores LIST] [--obs]
       [SIZE:FRAMES:CODEC:PRESET ...]
(default: 1920x960, 3840x1920 and 3840x2160 for 4 s (120 frames) and 1920x960 and 3840x1920 for
20 s (600 frames), H.264 veryfast, and 3840x1920 for 3 frames; --8k adds 7680x3840 for 12 frames
with HEVC ultrafast (H.264 in common levels stops at 4096 pixels across); --obs adds
lensfold-convert --engine obs to the first case)
"""
import json
import re
import os
import statistics
import subprocess
import sys
import time

CRF = 20


def timed(cmd, log=None):
    """Wall seconds, CPU seconds (user + system) and peak resident MiB of a command; its stderr into
    log when given."""
    start = time.monotonic()
    err = open(log, "w") if log else None
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if err:
        err.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def encoder(codec, preset):
    if codec == "hevc":
        return ["-c:v", "libx265", "-preset", preset, "-crf", str(CRF), "-x265-params", "log-level=error"]
    return ["-c:v", "libx264", "-preset", preset, "-crf", str(CRF)]


def first_frame_seconds(log):
    match = re.search(r"first frame remapped ([0-9.]+) s after it was decoded", open(log).read())
    return float(match.group(1)) if match else None


DEFAULT = "lensfold-convert (default: Sharp, auto = cpu)"
FAST = "lensfold-convert --sampling fast"
OBS = "lensfold-convert --engine obs (Sharp)"
LINE = "ffmpeg v360 bilinear"
LANCZOS = "ffmpeg v360 lanczos"
BARE = "ffmpeg no remap (decode + encode)"


def take_values(args, name):
    """Removes every "name VALUE" pair from args; the values, in order."""
    values = []
    while name in args:
        at = args.index(name)
        values.append(args[at + 1])
        del args[at:at + 2]
    return values


def main():
    args = sys.argv[1:]
    rounds = int((take_values(args, "--rounds") or [3])[-1])
    cores = (take_values(args, "--cores") or [",".join(str(c) for c in sorted(os.sched_getaffinity(0)))])[-1]
    with_obs = "--obs" in args
    if with_obs:
        args.remove("--obs")
    with_8k = "--8k" in args
    if with_8k:
        args.remove("--8k")
    converter, sample, work = args[:3]
    cases = args[3:] or ["1920x960:120:h264:veryfast", "3840x1920:120:h264:veryfast", "3840x2160:120:h264:veryfast",
                         "1920x960:600:h264:veryfast", "3840x1920:600:h264:veryfast", "3840x1920:3:h264:veryfast"]
    if with_8k:
        cases.append("7680x3840:12:hevc:ultrafast")
    pin = ["taskset", "-c", cores]
    os.makedirs(work, exist_ok=True)
    rows = []
    for n, case in enumerate(cases):
        size, frames, codec, preset = case.split(":")
        w, h = (int(x) for x in size.split("x"))
        clip = os.path.join(work, "clip-%s-%s.mp4" % (size, frames))
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-loop", "1", "-framerate", "30", "-i", sample,
                        "-vf", "scale=%d:%d:flags=bicubic,rotate=0.01*n,format=yuv420p" % (w, h),
                        "-frames:v", frames, "-c:v", "libx264", "-preset", "veryfast", "-crf", "16",
                        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", clip], check=True)
        ours = pin + [converter, "--quiet", "--codec", codec, "--preset", preset, "--crf", str(CRF), clip, "-o"]
        ffmpeg = pin + ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip]
        tags = ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]
        geometry = "v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs:interp="
        short = int(frames) <= 3
        programs = [(DEFAULT, ours[:-1] + ["--verbose", "-o"]),
                    (LINE, ffmpeg + ["-vf", geometry + "line", *encoder(codec, preset), *tags])]
        if not short:
            programs += [(FAST, ours[:len(pin) + 1] + ["--sampling", "fast"] + ours[len(pin) + 1:]),
                         (LANCZOS, ffmpeg + ["-vf", geometry + "lanczos", *encoder(codec, preset), *tags]),
                         (BARE, ffmpeg + [*encoder(codec, preset), *tags])]
        if with_obs and n == 0:
            programs.append((OBS, ours[:len(pin) + 1] + ["--engine", "obs"] + ours[len(pin) + 1:]))
        runs = {name: [] for name, _ in programs}
        for r in range(rounds):
            for k, (name, cmd) in enumerate(programs):
                out = os.path.join(work, "out-%s-%s-%d.mp4" % (size, frames, k))
                if os.path.exists(out):
                    os.remove(out)
                log = os.path.join(work, "log-%s-%s-%d.txt" % (size, frames, k)) if name == DEFAULT else None
                load = os.getloadavg()[0]
                seconds, cpu, peak = timed(cmd + [out], log)
                run = {"size": size, "frames": int(frames), "codec": codec, "preset": preset, "crf": CRF,
                       "program": name, "round": r, "seconds": round(seconds, 3),
                       "fps": round(int(frames) / seconds, 2), "cpu_ms_per_frame": round(cpu * 1000 / int(frames)),
                       "peak_mib": round(peak), "output_kib": os.path.getsize(out) // 1024,
                       "load": round((load + os.getloadavg()[0]) / 2, 1)}
                if log:
                    run["first_frame_s"] = first_frame_seconds(log)
                print(json.dumps(run), flush=True)
                runs[name].append(run)
        for name, _ in programs:
            rs = runs[name]
            row = {"size": size, "frames": int(frames), "codec": codec, "preset": preset, "program": name,
                   "fps": statistics.median(r["fps"] for r in rs),
                   "fps_runs": [r["fps"] for r in rs],
                   "seconds": statistics.median(r["seconds"] for r in rs),
                   "cpu": statistics.median(r["cpu_ms_per_frame"] for r in rs),
                   "peak": statistics.median(r["peak_mib"] for r in rs),
                   "kib": statistics.median(r["output_kib"] for r in rs),
                   "load": statistics.median(r["load"] for r in rs)}
            firsts = [r["first_frame_s"] for r in rs if r.get("first_frame_s") is not None]
            row["first"] = statistics.median(firsts) if firsts else None
            rows.append(row)

    print("\nCores: taskset -c %s (%d) for every program; load: the 1-minute load average around each program's "
          "runs." % (cores, len(os.sched_getaffinity(0)) if cores == ",".join(
              str(c) for c in sorted(os.sched_getaffinity(0))) else len(cores.split(","))))
    print("\n| size | frames | encoder | program | fps (median) | fps per round | s (median) | CPU ms / frame "
          "| peak MiB | output KiB | first frame s | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %s %s CRF %d | %s | %.1f | %s | %.2f | %d | %d | %d | %s | %.1f |" %
              (r["size"], r["frames"], r["codec"], r["preset"], CRF, r["program"], r["fps"],
               " ".join("%.1f" % f for f in r["fps_runs"]), r["seconds"], r["cpu"], r["peak"], r["kib"],
               "%.3f" % r["first"] if r["first"] is not None else "", r["load"]))

    print("\n| target | size | frames | figure | status |")
    print("|---|---|---|---|---|")

    def target(label, size, frames, figure, met):
        print("| %s | %s | %d | %s | %s |" % (label, size, frames, figure, "met" if met else "missed"))

    for key in dict.fromkeys((r["size"], r["frames"]) for r in rows):
        by = {r["program"]: r for r in rows if (r["size"], r["frames"]) == key}
        size, frames = key
        ours, line = by[DEFAULT], by[LINE]
        if frames <= 3:
            ratio = ours["seconds"] / line["seconds"]
            target("a 3-frame clip within 1.2x of v360 bilinear's time", size, frames,
                   "%.2fx (%.2f s vs %.2f s)" % (ratio, ours["seconds"], line["seconds"]), ratio <= 1.2)
            if ours["first"] is not None:
                target("first frame out ≤ 0.3 s after it is decoded", size, frames, "%.3f s" % ours["first"],
                       ours["first"] <= 0.3)
            continue
        ratio = ours["fps"] / line["fps"]
        target("default (Sharp, auto) ≥ 1.0x v360 bilinear", size, frames, "%.2fx" % ratio, ratio >= 1.0)
        ratio = ours["fps"] / by[LANCZOS]["fps"]
        target("Sharp ≥ 1.2x v360 lanczos", size, frames, "%.2fx" % ratio, ratio >= 1.2)
        ratio = by[FAST]["fps"] / line["fps"]
        target("Fast ≥ 1.05x v360 bilinear", size, frames, "%.2fx" % ratio, ratio >= 1.05)
        ratio = by[BARE]["fps"] / by[FAST]["fps"]
        target("Fast within 1.02x of no remap", size, frames, "%.2fx slower" % ratio, ratio <= 1.02)
        target("default's peak memory ≤ v360 bilinear's", size, frames,
               "%d vs %d MiB" % (ours["peak"], line["peak"]), ours["peak"] <= line["peak"])
        if OBS in by:
            ratio = by[OBS]["fps"] / line["fps"]
            print("| (--engine obs / v360 bilinear, for reference) | %s | %d | %.2fx | |" % (size, frames, ratio))
        if ours["first"] is not None:
            print("| (first frame out after it is decoded, for reference) | %s | %d | %.3f s | |" %
                  (size, frames, ours["first"]))


if __name__ == "__main__":
    main()
