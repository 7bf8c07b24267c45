#!/usr/bin/env python3
"""End-to-end video conversion on this CPU: lensfold-convert (decode, the filter in a headless
libobs, encode, mux) against the ffmpeg program's v360 (fisheye to half-equirectangular, side by
side) with the same encoder, preset and CRF, on the same dual-fisheye H.264 clip.

Each run is a whole conversion, start-up included, as a user runs it; the rate is frames / wall
time, and the peak memory is the process's largest resident set (from wait4). Prints one JSON
object per run, then a Markdown table of them.

usage: video-throughput.py CONVERTER SAMPLE_PNG WORK_DIR [SIZE:FRAMES:CODEC:PRESET ...]
(default 3840x1920:120:h264:veryfast 7680x3840:12:hevc:ultrafast; H.264 in common levels stops at
4096 pixels across, so the 8K case encodes HEVC)
"""
import json
import os
import subprocess
import sys
import time

CRF = 20


def timed(cmd):
    """Wall seconds and peak resident MiB of a command."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return seconds, usage.ru_maxrss / 1024


def encoder(codec, preset):
    if codec == "hevc":
        return ["-c:v", "libx265", "-preset", preset, "-crf", str(CRF), "-x265-params", "log-level=error"]
    return ["-c:v", "libx264", "-preset", preset, "-crf", str(CRF)]


def main():
    converter, sample, work = sys.argv[1:4]
    cases = sys.argv[4:] or ["3840x1920:120:h264:veryfast", "7680x3840:12:hevc:ultrafast"]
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
        ours = os.path.join(work, "lensfold-%s.mp4" % size)
        theirs = os.path.join(work, "v360-%s.mp4" % size)
        runs = [
            ("lensfold-convert", ours,
             [converter, "--quiet", "--codec", codec, "--preset", preset, "--crf", str(CRF), clip, "-o", ours]),
            ("ffmpeg v360", theirs,
             ["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip, "-vf",
              "v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs", *encoder(codec, preset),
              "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", theirs]),
        ]
        for name, out, cmd in runs:
            seconds, peak = timed(cmd)
            row = {"size": size, "frames": int(frames), "codec": codec, "preset": preset, "crf": CRF, "program": name,
                   "seconds": round(seconds, 2), "fps": round(int(frames) / seconds, 2), "peak_mib": round(peak),
                   "output_kib": os.path.getsize(out) // 1024}
            print(json.dumps(row), flush=True)
            rows.append(row)
    print("\n| size | frames | encoder | program | wall s | fps | peak MiB | output KiB | fps ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    for i, r in enumerate(rows):
        pair = rows[i - i % 2: i - i % 2 + 2]
        ratio = "%.2f" % (pair[0]["fps"] / pair[1]["fps"]) if r is pair[0] and len(pair) == 2 else ""
        print("| %s | %d | %s %s CRF %d | %s | %.2f | %.1f | %d | %d | %s |" %
              (r["size"], r["frames"], r["codec"], r["preset"], r["crf"], r["program"], r["seconds"], r["fps"],
               r["peak_mib"], r["output_kib"], ratio))


if __name__ == "__main__":
    main()
