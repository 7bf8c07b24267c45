#!/usr/bin/env python3
"""lensfold-convert's CPU engine against its libobs render: the same clip converted with
--engine cpu and --engine obs, losslessly encoded, compared plane by plane. For each sampling,
input format, layout, detail level 1, 4 and 6, a turned and a swapped pair of lenses, at 2:1 and
16:9: the Y planes' PSNR at least 45 dB, Cb and Cr at least 40 dB, and the Gaussian dots of the
input where the render shows them whole at the same place: intensity centroids of 95 % of them
within 0.02 px, of all within 0.05 px. The few beyond 0.02 px lie at the lens circle's smoothed
edge (whose width the engine takes from the next pixel's model, llvmpipe from its pixel quad) or
are squeezed to a few output pixels, where each side's 8-bit rounding alone moves a centroid by
about 0.01 px.

They are not bit-identical: the libobs path converts YUV to RGBA and back (one rounding each
way, and swscale's own chroma filters), llvmpipe's bilinear weights are 8-bit like the engine's
but rounded its own way, and the libobs render's chroma comes from RGBA resampled at full
resolution, where the engine resamples the chroma plane on its own grid at its siting.

Usage: test-cpu-engine.py --converter EXE"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
SPACING = 30  # input pixels between dots
SIGMA = 3.2


def make_input(path, width, height, encode=("-vf", "scale=out_color_matrix=bt709,format=yuv420p", "-c:v", "libx264",
                                           "-qp", "0"), coloured=False):
    """A colour gradient with bright Gaussian dots on a grid, as one lossless H.264 frame. Coloured:
    the dots red and blue in turn, so that the chroma planes carry detail of their own."""
    rgb = bytearray(width * height * 3)
    centres = [(x + 0.5 * SPACING, y + 0.5 * SPACING) for y in range(0, height, SPACING)
               for x in range(0, width, SPACING)]
    dot = [[[0.0] * width for _ in range(height)] for _ in range(2)]
    for k, (cx, cy) in enumerate(centres):
        for y in range(max(0, int(cy - 12)), min(height, int(cy + 13))):
            for x in range(max(0, int(cx - 12)), min(width, int(cx + 13))):
                d2 = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
                dot[k % 2 if coloured else 0][y][x] += math.exp(-d2 / (2 * SIGMA * SIGMA))
    for y in range(height):
        for x in range(width):
            i = (y * width + x) * 3
            a, b = min(dot[0][y][x], 1.0) * 150, min(dot[1][y][x], 1.0) * 150
            d = a if not coloured else 0
            rgb[i] = min(255, int(40 + 60 * x / width + d + (a if coloured else 0)))
            rgb[i + 1] = min(255, int(50 + d))
            rgb[i + 2] = min(255, int(40 + 60 * y / height + d + b))
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                    "%dx%d" % (width, height), "-i", "-", *encode, "-colorspace", "bt709", "-color_primaries", "bt709",
                    "-color_trc", "bt709", path], input=bytes(rgb), check=True, timeout=60)


def pix_fmt(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=pix_fmt",
                            "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(probe)["streams"][0]["pix_fmt"]


# Chroma subsampling across and down by the pixel formats' names.
SUBSAMPLING = {"420": (2, 2), "422": (2, 1), "444": (1, 1)}


def planes(path, sample_bytes=1):
    """The first frame's Y, Cb and Cr planes (lists of sample values) and the size."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "stream=width,height,pix_fmt", "-of", "json", path], check=True, capture_output=True,
                           text=True).stdout
    stream = json.loads(probe)["streams"][0]
    w, h = stream["width"], stream["height"]
    sx, sy = SUBSAMPLING[stream["pix_fmt"][3:6]]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-"],
                         check=True, capture_output=True, timeout=60).stdout
    if sample_bytes == 2:
        raw = [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw) - 1, 2)]
    cw, ch = (w + sx - 1) // sx, (h + sy - 1) // sy
    y = raw[:w * h]
    u = raw[w * h:w * h + cw * ch]
    v = raw[w * h + cw * ch:w * h + 2 * cw * ch]
    return w, h, y, u, v


def psnr(a, b, peak=255):
    error = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return float("inf") if error == 0 else 10 * math.log10(peak ** 2 / error)


def dot_centroids(w, h, y, r=5):
    """Centroids of the whole bright dots: local maxima 60 above their window's lowest value, the
    window (2r + 1 square) two pixels inside the frame (where the edge clamps the taps) and clear of
    black."""
    # The window's highest and lowest values, along the rows and then down the columns (the same
    # as over each whole window, a fraction of the interpreter's time on these frames).
    xs, ys = range(r + 2, w - r - 2), range(r + 2, h - r - 2)
    rows_max, rows_min = [], []
    for py in range(h):
        row = y[py * w:(py + 1) * w]
        rows_max.append([max(row[px - r:px + r + 1]) for px in xs])
        rows_min.append([min(row[px - r:px + r + 1]) for px in xs])
    high = [[0] * len(xs) for _ in range(h)]
    low = [[0] * len(xs) for _ in range(h)]
    for k in range(len(xs)):
        column_max = [row[k] for row in rows_max]
        column_min = [row[k] for row in rows_min]
        for py in ys:
            high[py][k] = max(column_max[py - r:py + r + 1])
            low[py][k] = min(column_min[py - r:py + r + 1])
    found = []
    for py in ys:
        for k, px in enumerate(xs):
            v, least = y[py * w + px], low[py][k]
            if v != high[py][k] or v - least < 60 or least < 24:
                continue
            if any(y[(py + j) * w + px + i] == v for j in range(-r, r + 1) for i in range(-r, r + 1)
                   if (j, i) < (0, 0)):
                continue
            found.append((px, py))
    return found


def centroid(w, y, px, py, r=5):
    window = [(px + i, py + j, y[(py + j) * w + px + i]) for j in range(-r, r + 1) for i in range(-r, r + 1)]
    low = min(v for _, _, v in window)
    total = sum(v - low for _, _, v in window)
    return (sum((x + 0.5) * (v - low) for x, _, v in window) / total,
            sum((yy + 0.5) * (v - low) for _, yy, v in window) / total)


# name, input size, options
CASES = [
    ("fast fisheye stereo detail 1", (384, 192), ["--sampling", "fast", "--detail", "1"]),
    ("fast fisheye stereo detail 4", (384, 192), ["--sampling", "fast", "--detail", "4"]),
    ("fast fisheye stereo detail 6", (384, 192), ["--sampling", "fast", "--detail", "6"]),
    ("balanced fisheye stereo detail 1", (384, 192), ["--sampling", "balanced", "--detail", "1"]),
    ("balanced fisheye stereo detail 4", (384, 192), ["--sampling", "balanced", "--detail", "4"]),
    ("balanced fisheye stereo detail 6", (384, 192), ["--sampling", "balanced", "--detail", "6"]),
    ("sharp fisheye stereo detail 1", (384, 192), ["--detail", "1"]),
    ("sharp fisheye stereo detail 4", (384, 192), ["--detail", "4"]),
    ("sharp fisheye stereo detail 6", (384, 192), ["--detail", "6"]),
    ("sharp fisheye mono detail 4", (384, 192), ["--sformat", "mono", "--detail", "4"]),
    ("fast fisheye mono detail 6", (384, 192), ["--sampling", "fast", "--sformat", "mono", "--detail", "6"]),
    ("sharp fisheye 16:9 detail 4", (384, 216), ["--detail", "4"]),
    ("sharp fisheye turned", (384, 192), ["--detail", "4", "--fisheye-rotation-degrees", "15",
                                          "--left-yaw-degrees", "10", "--left-pitch-degrees", "-5",
                                          "--right-roll-degrees", "3", "--lens-projection", "equisolid"]),
    ("fast fisheye swapped", (384, 192), ["--sampling", "fast", "--detail", "1", "--left-circle-center-x", "0.75",
                                          "--right-circle-center-x", "0.25"]),
    ("fast erp stereo detail 4", (384, 192), ["--vformat", "erp", "--sampling", "fast", "--detail", "4"]),
    ("sharp erp stereo detail 6", (384, 192), ["--vformat", "erp", "--detail", "6"]),
    ("sharp erp mono detail 1", (384, 192), ["--vformat", "erp", "--sformat", "mono", "--detail", "1"]),
    ("sharp 2D stereo detail 4", (384, 216), ["--vformat", "2D", "--detail", "4"]),
    ("balanced 2D mono detail 6", (384, 216), ["--vformat", "2D", "--sformat", "mono", "--sampling", "balanced",
                                               "--detail", "6"]),
    # Square eyes of another height than the input's: the mapping sized as the picture is.
    ("sharp fisheye square 16:9 detail 4", (384, 216), ["--output-size", "square", "--eye-height", "240",
                                                        "--detail", "4"]),
    ("fast fisheye square mono 150", (384, 192), ["--output-size", "square", "--eye-height", "150", "--sformat",
                                                  "mono", "--sampling", "fast"]),
    ("balanced erp square detail 1", (384, 192), ["--output-size", "square", "--eye-height", "224", "--vformat",
                                                  "erp", "--sampling", "balanced"]),
]


class CpuEngine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.inputs = {}

    def tearDown(self):
        self.dir.cleanup()

    def clip(self, size):
        if size not in self.inputs:
            path = os.path.join(self.dir.name, "in-%dx%d.mkv" % size)
            make_input(path, *size)
            self.inputs[size] = path
        return self.inputs[size]

    def convert(self, clip, engine, options, sample_bytes=1):
        out = os.path.join(self.dir.name, "out-%s.mkv" % engine)
        subprocess.run([ARGS.converter, "--quiet", "--engine", engine, "--crf", "0", "--preset", "ultrafast",
                        *options, clip, "-o", out], check=True, timeout=120, stdout=subprocess.DEVNULL)
        return planes(out, sample_bytes)

    def test_10_bit_planes_are_resampled_at_10_bits(self):
        clip = os.path.join(self.dir.name, "in-10.mkv")
        make_input(clip, 384, 192, ("-vf", "scale=out_color_matrix=bt709,format=yuv420p10le", "-c:v", "libx265",
                                    "-x265-params", "lossless=1:log-level=error"))
        for sampling in ("fast", "sharp"):
            with self.subTest(sampling):
                options = ["--codec", "hevc", "--sampling", sampling, "--detail", "4"]
                w, h, y, u, v = self.convert(clip, "cpu", options, 2)
                _, _, oy, ou, ov = self.convert(clip, "obs", options, 2)
                luma = psnr(y, oy, 1023)
                print("10-bit %s: Y %.1f dB, Cb %.1f, Cr %.1f" % (sampling, luma, psnr(u, ou, 1023),
                                                               psnr(v, ov, 1023)), file=sys.stderr)
                self.assertGreaterEqual(luma, 45.0)
                # Not reduced to 8 bits on the way: the low bits vary.
                self.assertGreater(len({s & 3 for s in y}), 1)

    def test_verbose_tells_the_first_frame_and_how_long_each_stage_waited(self):
        clip = self.clip((192, 96))
        out = os.path.join(self.dir.name, "out-verbose.mkv")
        for engine in ("cpu", "obs"):
            with self.subTest(engine):
                start = time.monotonic()
                run = subprocess.run([ARGS.converter, "--quiet", "--verbose", "--engine", engine, clip, "-o", out],
                                     capture_output=True, text=True, timeout=120)
                wall = time.monotonic() - start
                self.assertEqual(run.returncode, 0, run.stderr)
                waits = re.search(r"waits: the encoder ([0-9.]+) s for frames; the filter ([0-9.]+) s for decoded "
                                  r"frames, ([0-9.]+) s for the encoder; the decoder ([0-9.]+) s for the filter",
                                  run.stderr)
                self.assertIsNotNone(waits, run.stderr)
                for seconds in waits.groups():
                    self.assertLessEqual(float(seconds), wall)
                first = re.search(r"first frame remapped ([0-9.]+) s after it was decoded", run.stderr)
                if engine == "cpu":
                    self.assertIsNotNone(first, run.stderr)
                    self.assertLessEqual(float(first.group(1)), wall)

    def test_libobs_is_shut_down_beside_frames_that_need_it_no_more(self):
        # The CPU engine's frames and frames kept as decoded need only what the filter gave before
        # them: libobs shuts down beside them, and llvmpipe's LLVM, which stays loaded, gives its
        # pages back. The mesh export (the filter at the first frame) and libobs's own render keep
        # it. The frames are the same either way.
        clip = self.clip((384, 192))
        shut = re.compile(r"libobs shut down before the frames; ([0-9.]+) MiB of its renderer's code released")
        frames = {}
        for name, options, shuts in (("cpu", ["--engine", "cpu"], True),
                                     ("auto", [], True),
                                     ("kept", ["--keep-fisheye"], True),
                                     ("cpu, mesh export", ["--engine", "cpu", "--export-mesh",
                                                           os.path.join(self.dir.name, "mesh.obj")], False),
                                     ("obs", ["--engine", "obs"], False)):
            with self.subTest(name):
                out = os.path.join(self.dir.name, "out-%s.mkv" % name.replace(" ", "").replace(",", "-"))
                run = subprocess.run([ARGS.converter, "--quiet", "--verbose", "--crf", "0", "--preset", "ultrafast",
                                      *options, clip, "-o", out], capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                said = shut.search(run.stderr)
                self.assertEqual(said is not None, shuts, run.stderr)
                if said:
                    self.assertGreater(float(said.group(1)), 1.0)
                self.assertNotRegex(run.stderr, r"(error|warning|remaining|leak)", run.stderr)
                frames[name] = planes(out)
        self.assertEqual(frames["auto"], frames["cpu"])
        self.assertEqual(frames["cpu, mesh export"], frames["cpu"])
        self.assertEqual(frames["kept"], planes(clip))

    def test_input_it_cannot_take_is_refused_when_asked_for_and_left_to_obs_by_auto(self):
        # DV's 4:1:1, losslessly in FFmpeg's own codec.
        clip = os.path.join(self.dir.name, "in-411.mkv")
        make_input(clip, 192, 96, ("-vf", "format=yuv411p", "-c:v", "ffvhuff"))
        out = os.path.join(self.dir.name, "out.mkv")
        refused = subprocess.run([ARGS.converter, "--quiet", "--engine", "cpu", clip, "-o", out],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--engine cpu cannot convert this", refused.stderr)
        self.assertIn("yuv411p", refused.stderr)
        self.assertFalse(os.path.exists(out))
        subprocess.run([ARGS.converter, "--quiet", clip, "-o", out], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(out))
        # A calibration view draws no eyes: no mapping to apply, a usage error that names the engine
        # that renders it; auto renders it with libobs.
        clip = self.clip((192, 96))
        os.remove(out)
        view = ["--calibration-view", "circles"]
        refused = subprocess.run([ARGS.converter, "--quiet", "--engine", "cpu", *view, clip, "-o", out],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--engine cpu cannot convert this: a calibration view", refused.stderr)
        self.assertIn("--engine obs", refused.stderr)
        self.assertFalse(os.path.exists(out))
        subprocess.run([ARGS.converter, "--quiet", *view, clip, "-o", out], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        self.assertTrue(os.path.exists(out))

    def test_4_2_2_and_4_4_4_input_written_as_4_2_0_or_kept(self):
        # name, encoding of the input, its chroma, the output's sample bytes with --codec hevc
        inputs = [
            ("ProRes 422 HQ", ("-vf", "scale=out_color_matrix=bt709,format=yuv422p10le", "-c:v", "prores_ks",
                               "-profile:v", "3"), "422", ".mov"),
            ("ProRes 4444 (12-bit)", ("-vf", "scale=out_color_matrix=bt709,format=yuv444p10le", "-c:v", "prores_ks",
                                      "-profile:v", "4"), "444", ".mov"),
            ("H.264 4:2:2 10-bit", ("-vf", "scale=out_color_matrix=bt709,format=yuv422p10le", "-c:v", "libx264",
                                    "-qp", "0"), "422", ".mkv"),
            ("H.264 4:4:4", ("-vf", "scale=out_color_matrix=bt709,format=yuv444p", "-c:v", "libx264", "-qp", "0"),
             "444", ".mkv"),
        ]
        for k, (name, encode, chroma, ext) in enumerate(inputs):
            clip = os.path.join(self.dir.name, "in-" + chroma + ext)
            make_input(clip, 384, 216, encode, coloured=True)
            deep = pix_fmt(clip).endswith("le")
            # Each chroma choice once, each codec (8-bit and, for deep input, 10-bit output) once.
            for keep, codec in ((False, "h264"), (True, "hevc")) if k % 2 else ((True, "h264"), (False, "hevc")):
                with self.subTest("%s %s%s" % (name, codec, " --chroma keep" if keep else "")):
                    options = ["--codec", codec, "--detail", "4"] + (["--chroma", "keep"] if keep else [])
                    ten = deep and codec == "hevc"
                    expected = "yuv%sp%s" % (chroma if keep else "420", "10le" if ten else "")
                    peak = 1023 if ten else 255
                    result = {}
                    for engine in ("cpu", "obs"):
                        out = os.path.join(self.dir.name, "out-%s.mkv" % engine)
                        run = subprocess.run([ARGS.converter, "--quiet", "--engine", engine, "--crf", "0",
                                              "--preset", "ultrafast", *options, clip, "-o", out],
                                             capture_output=True, text=True, timeout=120)
                        self.assertEqual(run.returncode, 0, run.stderr)
                        self.assertEqual(pix_fmt(out), expected)
                        told = "the input's chroma is 4:%s:%s; the output's is 4:2:0" % (chroma[1], chroma[2])
                        if keep:
                            self.assertNotIn("the input's chroma", run.stderr)
                        else:
                            self.assertIn(told, run.stderr)
                        result[engine] = planes(out, 2 if ten else 1)
                    (w, h, y, u, v), (_, _, oy, ou, ov) = result["cpu"], result["obs"]
                    luma, cb, cr = psnr(y, oy, peak), psnr(u, ou, peak), psnr(v, ov, peak)
                    print("%-24s %-4s %-5s %dx%d Y %.1f dB, Cb %.1f, Cr %.1f" %
                          (name, codec, "keep" if keep else "420", w, h, luma, cb, cr), file=sys.stderr)
                    self.assertGreaterEqual(luma, 45.0)
                    self.assertGreaterEqual(min(cb, cr), 40.0)

    def test_the_cpu_engine_draws_what_the_filter_renders(self):
        for name, size, options in CASES:
            with self.subTest(name):
                clip = self.clip(size)
                w, h, y, u, v = self.convert(clip, "cpu", options)
                ow, oh, oy, ou, ov = self.convert(clip, "obs", options)
                self.assertEqual((w, h), (ow, oh))
                luma, cb, cr = psnr(y, oy), psnr(u, ou), psnr(v, ov)
                dots = dot_centroids(w, h, oy)
                worst = 0.0
                where = None
                close = 0
                for px, py in dots:
                    a = centroid(w, oy, px, py)
                    b = centroid(w, y, px, py)
                    d = max(abs(a[0] - b[0]), abs(a[1] - b[1]))
                    close += d <= 0.02
                    if d > worst:
                        worst, where = d, (px, py, a[0] - b[0], a[1] - b[1], oy[py * w + px])
                if os.environ.get("CPU_ENGINE_DEBUG"):
                    print(where, file=sys.stderr)
                print("%-34s %4dx%-4d Y %.1f dB, Cb %.1f, Cr %.1f; %d dots, %d within 0.02 px, all within %.4f" %
                      (name, w, h, luma, cb, cr, len(dots), close, worst), file=sys.stderr)
                self.assertGreaterEqual(luma, 45.0)
                self.assertGreaterEqual(min(cb, cr), 40.0)
                self.assertGreater(len(dots), 10)
                self.assertGreaterEqual(close, 0.95 * len(dots))
                self.assertLessEqual(worst, 0.05)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--converter", required=True)
    ARGS = parser.parse_args()
    suite = unittest.TestLoader().loadTestsFromTestCase(CpuEngine)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
