#!/usr/bin/env python3
"""lensfold-convert on video files as they come from the real world, made here small with the
ffmpeg program: trims with edit lists, transport streams whose clock starts late, elementary
streams without timestamps, truncated files, duplicate timestamps, cameras that store each lens
in a track of its own or a proxy beside the main track, and the first frame of a video for
--detect-circles. Each converted output holds the frames ffmpeg shows when it plays the input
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

    def two_track_clip(self, picture, path, swapped=False, seconds=0.6):
        """A camera's clip with each lens in a video track of its own, cut from the two halves
        of a dual-fisheye picture (the right half first when swapped), with an AAC tone."""
        w, h = tc.png_read.size_of(picture)
        halves = ["[0]crop=%d:%d:0:0,format=yuv420p[l]" % (w // 2, h),
                  "[0]crop=%d:%d:%d:0,format=yuv420p[r]" % (w // 2, h, w // 2)]
        ffmpeg("-loop", "1", "-framerate", "10", "-i", picture, "-f", "lavfi", "-i", "sine=sample_rate=48000",
               "-t", str(seconds), "-filter_complex", ";".join(halves), "-map", "[r]" if swapped else "[l]",
               "-map", "[l]" if swapped else "[r]", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
               "-crf", "10", "-g", "3", "-c:a", "aac", path)

    def first_frame(self, clip, name, *filters):
        png = self.path(name)
        ffmpeg("-i", clip, *filters, "-frames:v", "1", "-pix_fmt", "rgba", png)
        return tc.png_read.read(png)

    def test_a_camera_with_each_lens_in_its_own_track_converts_as_its_two_lenses(self):
        """Two video tracks of one size and rate are the two lenses: each output frame shows, where
        the lens model puts it, the pair as FFmpeg's hstack joins them (first track left), on
        both engines, at the input's size and in square eyes, whole and in segments."""
        picture = self.path("pair.png")
        tc.generate(picture, 1280, 360)  # each lens track 640 x 360, 16:9
        clip = self.path("two.mp4")
        self.two_track_clip(picture, clip)
        source = self.first_frame(clip, "source.png", "-filter_complex", "[0:v:0][0:v:1]hstack")
        lens = {"cy": 0.5, "d": 1.0, "fov": 180}
        lenses = ({**lens, "cx": 0.25}, {**lens, "cx": 0.75})
        notice = "stores each lens in a video track of its own (streams 0 and 1, 640 x 360 each)"
        frames, _, _, _ = played(clip)
        cases = [  # engine, options, output, size
            ("cpu", [], "o.mkv", (1280, 360)),
            ("obs", [], "o.mp4", (1280, 360)),
            ("obs", ["--output-size", "square", "--eye-height", "256"], "o.mkv", (512, 256)),
            ("cpu", ["--output-size", "square", "--eye-height", "256"], "o.mp4", (512, 256)),
            ("cpu", ["--jobs", "2"], "o.mp4", (1280, 360)),
            ("obs", ["--jobs", "2"], "o.mp4", (1280, 360)),
        ]
        for engine, options, output, size in cases:
            with self.subTest(engine=engine, options=options, output=output):
                out = self.path(output)
                status, _, stderr = convert(clip, "-o", out, "--engine", engine, "--force", *options, *FAST)
                self.assertEqual(status, 0, stderr)
                self.assertIn(notice, stderr)
                self.assertNotIn("left out", stderr)
                probe = ffprobe(out, "-count_frames", "-show_streams")["streams"]
                videos = [s for s in probe if s["codec_type"] == "video"]
                self.assertEqual(len(videos), 1)
                self.assertEqual((videos[0]["width"], videos[0]["height"]), size)
                self.assertEqual(int(videos[0]["nb_read_frames"]), frames)
                self.assertEqual([s["codec_name"] for s in probe if s["codec_type"] == "audio"], ["aac"])
                got = self.first_frame(out, "out.png")
                checked, total, mismatches = tc.lens_model.compare_eyes(got, source, lenses, 0, tolerance=14)
                self.assertEqual(mismatches, [])
                self.assertGreater(checked, 0.4 * total)

        # The lenses stored the other way round: --lenses-swapped gives the same eyes.
        swapped = self.path("swapped.mp4")
        self.two_track_clip(picture, swapped, swapped=True)
        status, _, stderr = convert(swapped, "-o", self.path("s.mp4"), "--lenses-swapped", "true", "--force", *FAST)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(convert(clip, "-o", self.path("o.mp4"), "--force", *FAST)[0], 0)
        a, b = self.first_frame(self.path("s.mp4"), "s.png"), self.first_frame(self.path("o.mp4"), "o.png")
        self.assertGreater(tc.psnr(a.pixels, b.pixels), 40)

        # The metadata alone cannot make one picture of two tracks: refused, naming the converter.
        status, _, stderr = convert("--inject-metadata", clip, "-o", self.path("tagged.mp4"))
        self.assertEqual(status, 2, stderr)
        self.assertIn("stores each lens in a video track of its own (streams 0 and 1)", stderr)
        self.assertIn("lensfold-convert makes of them", stderr)
        self.assertFalse(os.path.exists(self.path("tagged.mp4")))

        # The circles found in the pair, and a video segment from a time.
        status, stdout, stderr = convert("--detect-circles", clip)
        self.assertEqual(status, 0, stderr)
        circles = tc.json.loads(stdout)
        self.assertAlmostEqual(circles["left_circle_center_x"], 0.25, delta=0.01)
        self.assertAlmostEqual(circles["right_circle_center_x"], 0.75, delta=0.01)
        self.assertIn("lens circles in " + clip + " (1280 x 360)", stderr)
        status, _, stderr = convert(clip, "--from", "0.3", "-o", self.path("from.mp4"), "--force", *FAST)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(played(self.path("from.mp4"))[0], 3)

    def test_the_eyes_of_a_two_track_camera_are_aligned_across_its_tracks(self):
        turn = (0.4, 1.5, -0.8)
        picture = self.path("stereo.png")
        p = subprocess.run([tc.ARGS.stereo_picture, picture, "2048", "576", *map(str, turn)],
                           check=True, capture_output=True, text=True)
        d = float(p.stdout)
        clip = self.path("two.mp4")
        self.two_track_clip(picture, clip, seconds=1)
        status, stdout, stderr = convert("--align-eyes", clip, "--left-circle-diameter", repr(d),
                                         "--right-circle-diameter", repr(d))
        self.assertEqual(status, 0, stderr)
        self.assertIn("(2048 x 576, ", stderr)
        turns = tc.json.loads(stdout)
        self.assertAlmostEqual(turns["right_pitch_degrees"], turn[1] / 2, delta=0.05)
        self.assertAlmostEqual(turns["right_roll_degrees"] - turns["left_roll_degrees"], turn[2], delta=0.05)

    def test_a_small_proxy_track_is_neither_converted_nor_named_as_the_main_one(self):
        """A camera's low-resolution proxy beside the main track, first in the file and even
        marked as its default: the main track is converted, the proxy left out by name; the
        metadata writer tags the main track."""
        for default in ("0", "1"):
            with self.subTest(default_track=default):
                clip, out = self.path("proxy.mp4"), self.path("out.mp4")
                ffmpeg("-f", "lavfi", "-i", "testsrc=size=128x64:rate=10", "-f", "lavfi", "-i",
                       "testsrc=size=%s:rate=10" % SIZE, "-t", "0.3", "-map", "0", "-map", "1", "-c:v", "libx264",
                       "-preset", "ultrafast", "-disposition:v:0", "default" if default == "0" else "0",
                       "-disposition:v:1", "default" if default == "1" else "0", clip)
                status, _, stderr = convert(clip, "-o", out, "--force", *FAST)
                self.assertEqual(status, 0, stderr)
                self.assertIn("stream 0 (video, h264, 128 x 64) is left out: only stream 1 (video, h264, 256 x 128) "
                              "is converted", stderr)
                video = [s for s in ffprobe(out, "-show_streams")["streams"] if s["codec_type"] == "video"]
                self.assertEqual([(s["width"], s["height"]) for s in video], [(256, 128)])
                # The metadata writer tags the main track, the proxy copied as it is.
                tagged = self.path("tagged.mp4")
                status, _, stderr = convert("--inject-metadata", clip, "-o", tagged, "--force")
                self.assertEqual(status, 0, stderr)
                video = [s for s in ffprobe(tagged, "-show_streams")["streams"] if s["codec_type"] == "video"]
                stereo = [any(d.get("side_data_type") == "Stereo 3D" for d in s.get("side_data_list", []))
                          for s in video]
                self.assertEqual([(s["width"], stereo[i]) for i, s in enumerate(video)], [(128, False), (256, True)])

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
