#!/usr/bin/env python3
"""lensfold-convert on video files as they come from the real world, made here small with the
ffmpeg program: trims with edit lists, transport streams whose clock starts late, elementary
streams without timestamps, truncated files, duplicate timestamps, and the first frame of a video
for --detect-circles. Each converted output holds the frames ffmpeg shows when it plays the input
(ffprobe -count_frames), at its times from the file's start, with its audio; a refusal has its
status and names the cause; no temporary is left either way.

Usage: test-real-files.py --converter EXE --generator EXE --stereo-picture EXE --sample PNG GROUP
       test-real-files.py --list"""

import importlib.util
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("test_convert", os.path.join(HERE, "test-convert.py"))
tc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tc)
ffmpeg, ffprobe, convert, FAST = tc.ffmpeg, tc.ffprobe, tc.convert, tc.FAST

SIZE = "256x128"
RATE = 25


def make_clip(path, seconds=2, audio=True, extra=()):
    """A test pattern at 25 frames/s, a key frame every 10, with an AAC tone."""
    inputs = ["-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (SIZE, RATE)]
    if audio:
        inputs += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    ffmpeg(*inputs, "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p",
           *(["-c:a", "aac"] if audio else []), *extra, path)


def played(path):
    """What ffmpeg shows of a file's video: the frame count, the frames' times from the file's
    start (None where it has no timestamps), and whether it has audio."""
    probe = ffprobe(path, "-count_frames", "-show_format", "-show_streams", "-show_entries",
                    "frame=best_effort_timestamp_time")
    video = [s for s in probe["streams"] if s["codec_type"] == "video"][0]
    start = float(probe["format"].get("start_time", 0))
    frames = ffprobe(path, "-select_streams", "v", "-show_entries", "frame=best_effort_timestamp_time")["frames"]
    times = [float(f["best_effort_timestamp_time"]) - start if f.get("best_effort_timestamp_time", "N/A") != "N/A"
             else None for f in frames]
    audio = any(s["codec_type"] == "audio" for s in probe["streams"])
    return int(video["nb_read_frames"]), times, audio, start


def cut(path, into, fraction):
    with open(path, "rb") as f:
        data = f.read()
    with open(into, "wb") as f:
        f.write(data[:int(len(data) * fraction)])


class RealFiles(tc.Workdir):
    """One table: input, options, status, words of the message, and how the output's times follow
    from the input's."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tc.tempfile.mkdtemp(prefix="lensfold-real-files-")
        cls.clip = os.path.join(cls.shared, "clip.mp4")
        make_clip(cls.clip)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def make(self, kind, path):
        clip = self.clip
        if kind == "trimmed":  # a stream-copy trim: an edit list hides the lead-in from the key frame
            ffmpeg("-ss", "0.7", "-i", clip, "-c", "copy", "-t", "1.2", path)
        elif kind == "offset":  # a camcorder's clock an hour in
            ffmpeg("-i", clip, "-c:v", "copy", "-c:a", "aac", "-output_ts_offset", "3600", path)
        elif kind == "elementary":
            codec = ["-c:v", "copy", "-bsf:v", "h264_mp4toannexb"] if path.endswith(".h264") else \
                ["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"]
            ffmpeg("-i", clip, "-an", *codec, path)
        elif kind == "truncated":  # half of it: Matroska, or an MP4 with its index at the front
            whole = path + ".whole" + os.path.splitext(path)[1]
            ffmpeg("-i", clip, "-c", "copy", "-movflags", "+faststart", whole)
            cut(whole, path, 0.5)
            os.remove(whole)
        elif kind == "duplicate":  # frame 3 at the time of frame 2
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (SIZE, RATE), "-t", "0.4", "-vf",
                   "setpts='if(eq(N,3),PREV_OUTPTS,PTS)'", "-fps_mode", "passthrough", "-c:v", "libx264",
                   "-preset", "ultrafast", "-bf", "0", path)
        elif kind == "alpha":
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=%d,format=rgba" % (SIZE, RATE), "-t", "0.2",
                   "-c:v", "png", path)
        elif kind == "interlaced":
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (SIZE, RATE), "-t", "0.2", "-c:v", "libx264",
                   "-preset", "ultrafast", "-flags", "+ildct+ilme", "-x264opts", "tff=1", "-pix_fmt", "yuv420p",
                   path)
        elif kind == "depth change":  # 10-bit and 8-bit elementary streams joined, as a careless cut tool does
            parts = []
            for k, pix in enumerate(("yuv420p10le", "yuv420p")):
                part = path + ".%d.h264" % k
                ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=%d" % (SIZE, RATE), "-frames:v", "5", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", pix, part)
                parts.append(part)
            with open(path, "wb") as joined:
                for part in parts:
                    with open(part, "rb") as f:
                        joined.write(f.read())
                    os.remove(part)
        else:
            shutil.copy(clip, path)

    def test_each_file_converts_as_it_plays_or_is_refused_naming_the_cause(self):
        cases = [  # name, input kind, input, options, output, status, words, times: "input" or a rate
            ("trimmed MOV", "trimmed", "t.mov", [], "out.mp4", 0, [], "input"),
            ("trimmed MP4", "trimmed", "t.mp4", [], "out.mp4", 0, [], "input"),
            ("clock at 3600 s", "offset", "camcorder.ts", [], "out.mp4", 0, [], "input"),
            ("raw H.264", "elementary", "raw.h264", [], "out.mp4", 0, ["no timestamps", "25 frames/s", "--fps"], 25),
            ("raw HEVC at --fps", "elementary", "raw.hevc", ["--fps", "30000/1001"], "out.mp4", 0,
             ["no timestamps", "29.97 frames/s", "as --fps gives"], 30000 / 1001),
            ("--fps on timed video", "plain", "clip.mp4", ["--fps", "30"], "out.mp4", 2,
             ["--fps", "timestamps of its own"], None),
            ("truncated MKV", "truncated", "cut.mkv", [], "out.mp4", 3,
             ["damaged or truncated", "File ended prematurely", "--allow-damaged"], None),
            ("truncated MKV, allowed", "truncated", "cut.mkv", ["--allow-damaged"], "out.mp4", 0,
             ["warning", "damaged or truncated", "frames it holds"], "input"),
            ("truncated MP4", "truncated", "cut.mp4", [], "out.mp4", 3, ["damaged or truncated", "--allow-damaged"],
             None),
            ("truncated MP4, allowed", "truncated", "cut.mp4", ["--allow-damaged"], "out.mp4", 0,
             ["warning", "frames it holds"], "input"),
            ("duplicate timestamps", "duplicate", "dup.mkv", [], "out.mp4", 0, ["notice", "one tick"], "moved"),
            ("alpha", "alpha", "alpha.mov", [], "out.mp4", 0, ["notice", "alpha", "over black"], "input"),
            ("interlaced", "interlaced", "fields.mkv", [], "out.mkv", 0, ["notice", "interlaced", "progressive"],
             "input"),
            ("bit depth change, cpu engine", "depth change", "joined.h264", ["--engine", "cpu"], "out.mp4", 3,
             ["frame 6 changes the pixel format", "yuv420p10le to yuv420p"], None),
            ("bit depth change, obs engine", "depth change", "joined.h264", ["--engine", "obs"], "out.mp4", 3,
             ["frame 6 changes the pixel format", "yuv420p10le to yuv420p"], None),
        ]
        for name, kind, source, options, output, status, words, times in cases:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                src, out = self.path(source), self.path(output)
                self.make(kind, src)
                got, stdout, stderr = convert(src, "-o", out, *options, *FAST)
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted([source] + ([output] if status == 0 else [])),
                                 "a temporary was left, or an output after a failure")
                if status != 0:
                    continue
                self.assertEqual(stdout, out + "\n")
                count, in_times, in_audio, _ = played(src)
                out_count, out_times, out_audio, out_start = played(out)
                self.assertEqual(out_count, count)
                self.assertEqual(len(out_times), count)
                self.assertEqual(out_audio, in_audio)
                self.assertAlmostEqual(out_start, 0, places=3)  # as ffmpeg's outputs start
                if times == "input":
                    expected = in_times
                elif times == "moved":  # the repeated time one millisecond on, the rest as they were
                    expected = [t + (0.001 if i == 3 else 0) for i, t in enumerate(in_times)]
                    self.assertEqual(in_times[3], in_times[2])
                else:
                    expected = [i / times for i in range(count)]
                for a, b in zip(out_times, expected):
                    self.assertAlmostEqual(a, b, delta=0.0011)
                duration = float(ffprobe(out, "-show_format")["format"]["duration"])
                frame = expected[-1] - expected[-2]
                self.assertGreater(duration, expected[-1] + frame / 2)  # the last frame shows for its time
                if kind == "offset":
                    self.assertLess(duration, 3)  # not an hour

    def test_circles_are_found_in_the_first_frame_of_a_video_with_audio(self):
        clip = self.path("fisheye.mp4")
        ffmpeg("-loop", "1", "-i", tc.ARGS.sample, "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "0.3",
               "-r", "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip)
        status, stdout, stderr = convert("--detect-circles", clip)
        self.assertEqual(status, 0, stderr)
        circles = tc.json.loads(stdout)
        self.assertAlmostEqual(circles["left_circle_center_x"], 0.25, delta=0.01)
        self.assertAlmostEqual(circles["right_circle_center_x"], 0.75, delta=0.01)
        self.assertAlmostEqual(circles["left_circle_diameter"], 1.0, delta=0.02)
        self.assertIn("lens circles in " + clip + " (1024 x 512)", stderr)

    def test_messages_name_possible_values_and_the_cheapest_fix(self):
        white, odd = self.path("white.png"), self.path("odd.mkv")
        ffmpeg("-f", "lavfi", "-i", "color=c=white:s=256x128", "-frames:v", "1", white)
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=1023x511", "-frames:v", "1", "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv444p", odd)
        cases = [  # name, arguments, status, words, words that must not appear
            ("a white picture", ["--detect-circles", white], 3, ["uniform picture", "luma 255"], ["276", "256"]),
            # H.264 and HEVC both take even sizes only: a detail level alone fits.
            ("an odd frame size", [odd, "-o", self.path("out.mp4")], 2, ["even width", "; --detail 2 (896 x 448) fits"],
             ["--codec"]),
        ]
        for name, args, status, words, absent in cases:
            with self.subTest(name):
                got, _, stderr = convert(*args, *FAST)
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                for w in absent:
                    self.assertNotIn(w, stderr)

    def test_a_still_named_like_a_pattern_converts_as_any_other(self):
        named = self.path("half%done.png")
        shutil.copy(tc.ARGS.sample, named)
        for source, out in ((tc.ARGS.sample, self.path("plain.png")), (named, self.path("named.png"))):
            status, _, stderr = convert(source, "-o", out)
            self.assertEqual(status, 0, stderr)
        with open(self.path("plain.png"), "rb") as a, open(self.path("named.png"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_an_oversized_video_is_refused_from_its_header(self):
        # 1.5 MB of MJPEG declaring 16000 x 16000 pixels: refused before a frame of it is decoded
        # or a picture of that size made.
        big = self.path("big.avi")
        ffmpeg("-f", "lavfi", "-i", "color=c=gray:s=16000x16000,format=yuvj420p", "-frames:v", "1", "-c:v", "mjpeg",
               "-q:v", "31", big)
        proc = subprocess.Popen([tc.ARGS.converter, big, "-o", self.path("out.mp4"), *FAST],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stderr = proc.stderr.read().decode()
        proc.stdout.read()
        _, wait_status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        self.assertEqual(proc.returncode, 2, stderr)
        self.assertIn("at most 4096", stderr)
        self.assertIn("16000 x 16000", stderr)
        self.assertLess(usage.ru_maxrss, 1024 * 1024, "peak memory, KiB")
        self.assertEqual(os.listdir(self.dir), ["big.avi"])


GROUPS = {"real-files": RealFiles}


if __name__ == "__main__":
    tc.main(GROUPS)
