#!/usr/bin/env python3
"""AV1 (SVT-AV1) against HEVC (x265) in lensfold-convert at equal file size: the HEVC conversion
at its defaults (CRF 22, preset medium) sets the size; the AV1 conversion at the same --preset
searches its CRF (bisection) for the file nearest that size; both then run again, interleaved,
for their times. Quality is the PSNR of each output against a lossless conversion of the same
clip (x264 --crf 0), by ffmpeg's psnr filter, so it measures the encoders alone.

The clip is the bundled sample turning, with camera-like grain, 8 bits in HEVC, at SIZE.

usage: av1-against-hevc.py CONVERTER SAMPLE_PNG WORK_DIR [SIZE] [FRAMES] [PRESET] [--rounds N]
(default 2048x1024 90 medium, 3 rounds)
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time


def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def psnr(out, reference):
    p = subprocess.run(["ffmpeg", "-nostdin", "-i", out, "-i", reference, "-lavfi",
                        "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr", "-f", "null", "-"],
                       capture_output=True, text=True, check=True)
    return float(re.search(r"average:([0-9.]+|inf)", p.stderr).group(1))


def main():
    parser = argparse.ArgumentParser(description="AV1 against HEVC at equal size")
    parser.add_argument("converter")
    parser.add_argument("sample")
    parser.add_argument("work")
    parser.add_argument("size", nargs="?", default="2048x1024")
    parser.add_argument("frames", nargs="?", default="90")
    parser.add_argument("preset", nargs="?", default="medium")
    parser.add_argument("--rounds", type=int, default=3)
    a = parser.parse_args()
    converter, sample, work, size, frames, preset, rounds = (a.converter, a.sample, a.work, a.size, a.frames,
                                                            a.preset, a.rounds)
    w, h = (int(x) for x in size.split("x"))
    os.makedirs(work, exist_ok=True)
    clip = os.path.join(work, "clip-%s.mkv" % size)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-loop", "1", "-framerate", "30", "-i", sample,
                    "-vf", "scale=%d:%d:flags=bicubic,rotate=0.01*n,noise=alls=6:allf=t,format=yuv420p" % (w, h),
                    "-frames:v", frames, "-c:v", "libx265", "-preset", "veryfast", "-crf", "12",
                    "-x265-params", "log-level=error", clip], check=True)
    plain = [converter, "--quiet", "--engine", "cpu", clip, "-o"]
    convert = plain[:-2] + ["--preset", preset] + plain[-2:]
    reference = os.path.join(work, "lossless.mkv")
    subprocess.run(plain + [reference, "--codec", "h264", "--crf", "0", "--preset", "ultrafast"], check=True,
                   stdout=subprocess.DEVNULL)

    hevc = os.path.join(work, "hevc.mp4")
    subprocess.run(convert + [hevc, "--codec", "hevc"], check=True, stdout=subprocess.DEVNULL)
    target = os.path.getsize(hevc)
    av1 = os.path.join(work, "av1.mp4")
    low, high, best = 10, 63, None
    while low <= high:
        crf = (low + high) // 2
        subprocess.run(convert + [av1, "--codec", "av1", "--crf", str(crf)], check=True, stdout=subprocess.DEVNULL)
        got = os.path.getsize(av1)
        if best is None or abs(got - target) < abs(best[1] - target):
            best = (crf, got)
        if got > target:
            low = crf + 1
        else:
            high = crf - 1
    crf = best[0]
    runs = {"hevc": [], "av1": []}
    for _ in range(rounds):
        runs["hevc"].append(timed(convert + [hevc, "--codec", "hevc"]))
        runs["av1"].append(timed(convert + [av1, "--codec", "av1", "--crf", str(crf)]))
    load = os.getloadavg()[0]
    n = int(frames)
    rows = [("HEVC (x265), CRF 22", hevc, runs["hevc"]), ("AV1 (SVT-AV1), CRF %d" % crf, av1, runs["av1"])]
    print("%s, %s frames, --preset %s, %d rounds, load %.1f (1 min), %d cores" %
          (size, frames, preset, rounds, load, os.cpu_count()))
    print()
    print("| codec | size (kB) | PSNR (dB) | median wall (s) | frames/s |")
    print("|---|---:|---:|---:|---:|")
    for name, path, times in rows:
        t = statistics.median(times)
        print("| %s | %d | %.2f | %.2f | %.1f |" % (name, os.path.getsize(path) // 1000, psnr(path, reference), t,
                                                 n / t))


if __name__ == "__main__":
    main()
