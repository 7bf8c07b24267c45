#!/usr/bin/env python3
"""The resampling alone, without decoding or encoding, in CPU milliseconds per frame: ffmpeg's
v360 on raw 4:2:0 frames (its own planes, as the CPU engine works) against lensfold-convert's
CPU engine (lensfold-remap-engine-bench: the filter's table, the plan, frames resampled).

v360 builds its tables once per run, so it runs with n and n + k frames of one looped raw frame,
and its cost is the difference of the process's CPU times (user + system) over k. The engine's
benchmark times its frames itself (libobs stopped). Rounds interleave the two; the table shows
medians and the load average around the runs. Prints one JSON object per run, then Markdown.

usage: remap-alone.py ENGINE_BENCH MALLOC_COUNT_SO WORK_DIR [WIDTHxHEIGHT] [ROUNDS]
"""
import json
import os
import statistics
import subprocess
import sys
import time


def cpu_of(cmd, env=None):
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, out


def main():
    bench, malloc_count, work = sys.argv[1:4]
    size = sys.argv[4] if len(sys.argv) > 4 else "3840x1920"
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    w, h = (int(x) for x in size.split("x"))
    os.makedirs(work, exist_ok=True)
    frame = os.path.join(work, "frame-%s.yuv" % size)
    with open(frame, "wb") as f:
        f.write(bytes((i * 2654435761 >> 27) & 0xFF for i in range(w * h * 3 // 2)))
    n, k = 5, 40

    def v360(interp, frames):
        return ["ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size,
                "-stream_loop", "-1", "-i", frame, "-vf",
                "v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs:interp=" + interp,
                "-frames:v", str(frames), "-f", "null", "-"]

    env = dict(os.environ, LD_PRELOAD=malloc_count)
    results = {}
    for r in range(rounds):
        for interp in ("line", "lanczos"):
            load = os.getloadavg()[0]
            a, _, _ = cpu_of(v360(interp, n))
            b, peak, _ = cpu_of(v360(interp, n + k))
            row = {"program": "ffmpeg v360 " + interp, "round": r, "cpu_ms": round((b - a) * 1000 / k, 2),
                   "peak_mib": round(peak), "load": round((load + os.getloadavg()[0]) / 2, 1)}
            print(json.dumps(row), flush=True)
            results.setdefault(row["program"], []).append(row)
        for sampling in ("fast", "sharp"):
            load = os.getloadavg()[0]
            _, peak, out = cpu_of([bench, "--size", size, "--sampling", sampling, "--frames", "20", "--rounds", "3"],
                                  env)
            got = json.loads(out.decode().strip().splitlines()[-1])
            row = {"program": "CPU engine " + sampling, "round": r, "cpu_ms": got["cpu_ms"], "wall_ms": got["wall_ms"],
                   "ns_per_pixel": got["cpu_ns_per_pixel"], "heap_calls_per_frame": got["heap_calls_per_frame"],
                   "table_ms": got["table_ms"], "plan_ms": got["plan_ms"], "peak_mib": round(peak),
                   "load": round((load + os.getloadavg()[0]) / 2, 1)}
            print(json.dumps(row), flush=True)
            results.setdefault(row["program"], []).append(row)

    med = {p: {key: statistics.median(r[key] for r in rs) for key in rs[0] if key not in ("program", "round")}
           for p, rs in results.items()}
    print("\n| %s, resampling alone | CPU ms / frame (median) | per round | wall ms | CPU ns / output pixel "
          "| heap calls / frame | table + plan ms | peak MiB | load |" % size)
    print("|---|---|---|---|---|---|---|---|---|")
    pixels = w // 2 * 2 * h  # the output at detail 1 is the input's size
    for p, rs in results.items():
        m = med[p]
        engine = p.startswith("CPU")
        print("| %s | %.1f | %s | %s | %.2f | %s | %s | %d | %.1f |" % (
            p, m["cpu_ms"], " ".join("%.1f" % r["cpu_ms"] for r in rs), "%.1f" % m["wall_ms"] if engine else "",
            m["ns_per_pixel"] if engine else m["cpu_ms"] * 1e6 / pixels,
            "%.2f" % m["heap_calls_per_frame"] if engine else "", "%.0f + %.0f" % (m["table_ms"], m["plan_ms"])
            if engine else "", m["peak_mib"], m["load"]))
    ratio = med["CPU engine fast"]["cpu_ms"] / med["ffmpeg v360 line"]["cpu_ms"]
    sharp = med["CPU engine sharp"]["cpu_ms"] / med["ffmpeg v360 lanczos"]["cpu_ms"]
    print("\n| target | figure | status |\n|---|---|---|")
    print("| Fast alone ≤ 0.5x v360 bilinear's CPU ms per frame | %.2fx (%.1f vs %.1f ms) | %s |" % (
        ratio, med["CPU engine fast"]["cpu_ms"], med["ffmpeg v360 line"]["cpu_ms"], "met" if ratio <= 0.5 else "missed"))
    sharp_line = med["CPU engine sharp"]["cpu_ms"] / med["ffmpeg v360 line"]["cpu_ms"]
    print("| Sharp alone ≤ v360 bilinear's CPU ms per frame | %.2fx (%.1f vs %.1f ms) | %s |" % (
        sharp_line, med["CPU engine sharp"]["cpu_ms"], med["ffmpeg v360 line"]["cpu_ms"],
        "met" if sharp_line <= 1.0 else "missed"))
    print("| (Sharp alone against v360 lanczos, for reference) | %.2fx (%.1f vs %.1f ms) | |" % (
        sharp, med["CPU engine sharp"]["cpu_ms"], med["ffmpeg v360 lanczos"]["cpu_ms"]))
    heap = max(med["CPU engine fast"]["heap_calls_per_frame"], med["CPU engine sharp"]["heap_calls_per_frame"])
    print("| 0 allocations per frame in the remap | %.2f heap calls per frame | %s |" % (
        heap, "met" if heap == 0 else "missed"))


if __name__ == "__main__":
    main()
