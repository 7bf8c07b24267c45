#!/usr/bin/env python3
"""ffmpeg's v360 throughput for the filter's conversion (side-by-side 180-degree fisheye to
side-by-side half-equirectangular), on this CPU.

v360 builds its remap tables once per run, which for an 8K frame takes longer than many frames,
so each case runs twice, with n and n + k frames of one looped raw picture, and the rate is
k / (difference of wall times); k is large enough that the difference is seconds, not noise. The picture is fed as planar GBR, the format v360 works in, so no
conversion is timed. Prints one JSON object per case.

usage: v360-throughput.py FFMPEG RGB24_INPUT WIDTH HEIGHT WORK_DIR THREADS[,THREADS...]
(every thread count at both sizes)
"""
import json
import subprocess
import sys
import time


def run(cmd):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ffmpeg, rgb_input, width, height, work, threads = sys.argv[1:7]
    width, height = int(width), int(height)
    thread_counts = list(dict.fromkeys(int(t) for t in threads.split(',')))
    # At 8K two interpolations: a frame takes about a second on two cores. Every thread count at
    # both sizes, so that the filter's frame compares at equal threads.
    cases = [(width, height, 16, ('line', 'cubic', 'lanczos'), thread_counts),
             (2 * width, 2 * height, 6, ('line', 'lanczos'), thread_counts)]
    for w, h, k, interps, counts in cases:
        planar = f'{work}/v360-input-{w}x{h}.gbrp'
        run([ffmpeg, '-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', f'{width}x{height}',
             '-i', rgb_input, '-vf', f'scale={w}:{h}:flags=bicubic', '-pix_fmt', 'gbrp', '-f', 'rawvideo', planar])
        for interp in interps:
            for t in counts:
                def frames(n):
                    return run([ffmpeg, '-v', 'error', '-nostdin', '-filter_threads', str(t), '-threads', str(t),
                                '-stream_loop', str(n - 1), '-f', 'rawvideo', '-pix_fmt', 'gbrp', '-s', f'{w}x{h}',
                                '-i', planar, '-vf',
                                'v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs:'
                                f'ih_fov=180:iv_fov=180:interp={interp}:w={h}:h={h}',
                                '-f', 'null', '-'])
                base = frames(2)
                more = frames(2 + k)
                fps = k / max(more - base, 1e-6)
                print(json.dumps({'width': w, 'height': h, 'interp': interp, 'threads': t, 'frames': k,
                                  'fps': round(fps, 2), 'ms_per_frame': round(1000.0 / fps, 2),
                                  'setup_s': round(base, 2)}), flush=True)
                print(f'v360 {w}x{h} {interp} {t} threads: {fps:.1f} fps', file=sys.stderr)


if __name__ == '__main__':
    main()
