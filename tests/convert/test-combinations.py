#!/usr/bin/env python3
"""lensfold-convert's options where they meet: one table of rows, each a conversion of a short clip
with one value of every option the table spans (engine, output size, detail, container, whole or in
segments), pairwise over them rather than the full product, and one row for each input that has
its own ways (a variable frame rate, an open GOP, PCM audio).

Every row is checked the same way, against what ffprobe shows of the input as played:
- status 0 and the output's name on stdout;
- the frames (ffprobe -count_frames) and their times, those of the input in the row's range (a
  Matroska output may move every stream by the input's audio lead-in, the same for all);
- the audio, packet for packet (MD5s): copied audio as the input holds it; encoded audio as the
  whole conversion writes it;
- the VR180 metadata, once (and the mesh projection of a detail level above 1, read by the test's
  own reader);
- a conversion in segments (--jobs, or --from/--to joined with --concat) gives the whole
  conversion's frames (lossless encoding, so byte for byte), times and audio packets;
- the engines agree: Y, Cb and Cr PSNR of the CPU engine's whole conversion against libobs's for
  the same settings.

A row is a dict of option values (ROWS below); a key left out takes DEFAULT's value. Another option
gets a key of its own: add it to DEFAULT (its value that changes nothing) and to options(), then
rows that set it. A row that fails for a known fault names it in "xfail".

Usage: test-combinations.py --converter EXE --generator EXE --stereo-picture EXE --sample PNG GROUP
       test-combinations.py --list"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("test_convert", os.path.join(HERE, "test-convert.py"))
tc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tc)
ffmpeg, ffprobe, convert = tc.ffmpeg, tc.ffprobe, tc.convert
sys.path.insert(0, HERE)
import mesh_reader  # noqa: E402

# What a row's keys default to. mode: whole, jobs (--jobs N, N from "jobs") or concat (--from/--to at the cuts,
# joined with --concat); cuts: where concat cuts the clip (seconds); size: input, or square eyes
# of eye_height; crf: 0 is lossless (segments give the whole conversion's frames byte for byte),
# any other keeps x264's B-frames, which it hardly chooses when lossless.
DEFAULT = {"input": "aac", "engine": "cpu", "size": "input", "eye_height": 256, "detail": 1, "container": "mp4",
           "mode": "whole", "jobs": 3, "cuts": ("0.7", "1.3"), "crf": 0, "xfail": None}

# Pairwise over engine x size x detail x container (two values each) and mode (three): for each mode
# a row and its complement, the three pairs of rows chosen so that every pair of values meets.
ROWS = [
    {"engine": "cpu", "size": "input", "detail": 1, "container": "mp4", "mode": "whole"},
    {"engine": "obs", "size": "square", "detail": 4, "container": "mkv", "mode": "whole"},
    {"engine": "cpu", "size": "input", "detail": 4, "container": "mkv", "mode": "jobs"},
    {"engine": "cpu", "size": "input", "detail": 4, "container": "mkv", "mode": "jobs", "crf": 20},
    {"engine": "obs", "size": "square", "detail": 1, "container": "mp4", "mode": "jobs"},
    {"engine": "cpu", "size": "square", "detail": 1, "container": "mkv", "mode": "concat"},
    {"engine": "obs", "size": "input", "detail": 4, "container": "mp4", "mode": "concat"},
    # Inputs with ways of their own.
    {"input": "vfr", "mode": "jobs"},
    {"input": "vfr", "mode": "jobs", "jobs": 7, "crf": 20, "container": "mkv"},
    {"input": "vfr", "mode": "concat", "container": "mkv", "cuts": ("0.55", "1.25")},
    {"input": "open-gop", "mode": "concat", "cuts": ("1.9",)},
    {"input": "long-audio", "mode": "jobs"},
    {"input": "opus", "container": "mkv", "mode": "jobs"},
    {"input": "no-edit-list", "mode": "concat"},
    # --jobs converts encoded audio in one process (a notice says so); cuts of it cannot be joined.
    {"input": "pcm", "mode": "jobs"},
    {"input": "pcm", "mode": "concat", "engine": "obs", "xfail": "issue 28 item 4: sound encoded in segments cut by hand is refused at the join"},
]

# The clips: 640 x 360, 2 s at 25 frames/s (H.264 with B-frames, a key frame every 25 frames) with
# a tone of AAC, unless a clip says otherwise.
SIZE, SECONDS = "640x360", 2
CLIPS = {
    "aac": {"name": "clip.mp4", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "aac"]},
    # Frames 40 ms, then 60 ms, then 20 ms apart, as a phone records when the light changes.
    "vfr": {"name": "vfr.mp4", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "aac"],
            "timing": ["-enc_time_base", "1/1000"],
            "filter": "settb=1/1000,setpts=(N*40+if(gte(N\\,15)\\,(N-15)*20\\,0)-if(gte(N\\,30)\\,(N-30)*40\\,0))/1000/TB"},
    # Open GOPs (x265's default): the frames before a key frame (2.0 s) in time refer to it and to
    # the group before, and a decoder starting at it drops them.
    "open-gop": {"name": "open-gop.mp4", "seconds": 2.6, "codec": "libx265",
                 "video": ["-x265-params", "log-level=error:keyint=25"], "audio": ["-c:a", "aac"]},
    # A second of sound past the video's end.
    "long-audio": {"name": "long-audio.mp4", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "aac"],
                   "audio_seconds": 3},
    # Opus in Matroska, whose reader takes the codec delay off the sound's times.
    "opus": {"name": "opus.mkv", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "libopus"]},
    # B-frames without an edit list: the video starts two frames (of 1001/30000 s) after the file.
    "no-edit-list": {"name": "no-edit-list.mp4", "rate": "30000/1001", "video": ["-bf", "2", "-g", "30"],
                     "audio": ["-c:a", "aac", "-use_editlist", "0"]},
    # PCM in MOV: encoded to AAC in MP4.
    "pcm": {"name": "pcm.mov", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "pcm_s16le"]},
}

ENCODING = ["--preset", "veryfast", "--quiet"]
# The engines' agreement on this pattern (measured: Y 38.6 dB, Cb 37.7, Cr 31.4), lower than on the
# smooth pictures of test-cpu-engine.py: its saturated edges and the lens circles' rims, which each
# engine smooths its own way, cost a few pixels much. A wrong mapping or plane gives under 20 dB.
MIN_PSNR = {"y": 36.0, "u": 35.0, "v": 29.0}


def row_of(values):
    row = dict(DEFAULT)
    row.update(values)
    return row


def row_name(row):
    return " ".join("%s=%s" % (k, row[k]) for k in DEFAULT if k != "xfail" and row[k] != DEFAULT[k]) or "defaults"


def options(row):
    """The converter's options for a row's settings (its mode apart)."""
    opts = ["--engine", row["engine"], "--detail", str(row["detail"]), "--crf", str(row["crf"])]
    if row["size"] == "square":
        opts += ["--output-size", "square", "--eye-height", str(row["eye_height"])]
    return opts


def make_clip(path, clip):
    # Blurred a little: the engines resample alike, but differ where an edge is sharper than a pixel.
    vf = clip.get("filter", "null") + ",gblur=sigma=1.5,format=yuv420p"
    seconds = clip.get("seconds", SECONDS)
    ffmpeg("-f", "lavfi", "-t", str(seconds), "-i", "testsrc2=size=%s:rate=%s" % (SIZE, clip.get("rate", "25")), "-f", "lavfi",
           "-t", str(clip.get("audio_seconds", seconds)), "-i", "sine=frequency=440:sample_rate=48000", "-vf", vf,
           "-fps_mode", "passthrough", *clip.get("timing", []), "-c:v", clip.get("codec", "libx264"), "-preset", "veryfast", *clip["video"],
           "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", *clip["audio"], path)


def probe(path):
    """The video's frame count as decoded (ffprobe -count_frames) and its frames' times."""
    info = ffprobe(path, "-count_frames", "-show_streams")["streams"]
    video = [s for s in info if s["codec_type"] == "video"][0]
    return int(video["nb_read_frames"]), [float(t) for t in tc.frame_times(path)]


def audio_packets(path):
    return tc.packet_hashes(path, "a")


def meshes(path):
    """The file's mesh projection as mesh_reader reads it, its meshes as vertices and triangles."""
    container, mode, encoding, found = mesh_reader.read(path)
    return container, mode, encoding, found and [(m.vertices, m.triangles) for m in found]


def engine_psnr(a, b):
    """Y, Cb and Cr PSNR of b against a over all frames, by ffmpeg's psnr filter."""
    p = subprocess.run(["ffmpeg", "-v", "info", "-nostdin", "-i", a, "-i", b, "-lavfi", "[0:v][1:v]psnr", "-f", "null",
                        "-"], capture_output=True, text=True, timeout=120, check=True)
    found = re.search(r"PSNR y:(\S+) u:(\S+) v:(\S+)", p.stderr)
    return {k: float(v) for k, v in zip("yuv", found.groups())}


class Combinations(tc.Workdir):
    @classmethod
    def setUpClass(cls):
        cls.shared = tc.tempfile.mkdtemp(prefix="lensfold-combinations-")
        cls.clips, cls.wholes = {}, {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, True)

    def clip(self, name):
        if name not in self.clips:
            path = os.path.join(self.shared, CLIPS[name]["name"])
            make_clip(path, CLIPS[name])
            self.clips[name] = path
        return self.clips[name]

    def whole(self, row):
        """The whole conversion for a row's input and settings, made once for all rows."""
        key = (row["input"], row["container"], *options(row))
        if key not in self.wholes:
            out = os.path.join(self.shared, "whole-%d.%s" % (len(self.wholes), row["container"]))
            status, stdout, stderr = convert(self.clip(row["input"]), "-o", out, *options(row), *ENCODING)
            self.assertEqual(status, 0, "the whole conversion: " + stderr)
            self.assertEqual(stdout, out + "\n")
            self.wholes[key] = out
        return self.wholes[key]

    def run_row(self, row):
        clip = self.clip(row["input"])
        out = self.path("out." + row["container"])
        if row["mode"] == "whole":
            return self.whole(row)
        if row["mode"] == "jobs":
            status, stdout, stderr = convert(clip, "-o", out, "--jobs", str(row["jobs"]), *options(row), *ENCODING)
        else:
            bounds = [None, *row["cuts"], None]
            parts = []
            for k in range(len(bounds) - 1):
                part = self.path("part%d.%s" % (k, row["container"]))
                ranged = (["--from", bounds[k]] if bounds[k] else []) + (["--to", bounds[k + 1]] if bounds[k + 1] else [])
                status, _, stderr = convert(clip, "-o", part, *ranged, *options(row), *ENCODING)
                self.assertEqual(status, 0, "segment %d: %s" % (k, stderr))
                parts.append(part)
            status, stdout, stderr = convert("--concat", *parts, "-o", out)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, out + "\n")
        return out

    def check_row(self, row):
        clip = self.clip(row["input"])
        out = self.run_row(row)

        # The input's frames, at its times; a Matroska output may move them all by the same lead-in.
        frames, times = probe(out)
        want_frames, want_times = probe(clip)
        self.assertEqual(frames, want_frames)
        self.assertEqual(len(times), frames)
        shift = times[0] - want_times[0] if row["container"] == "mkv" else 0.0
        self.assertLess(abs(shift), 0.03)
        digits = 3 if row["container"] == "mkv" else 6
        self.assertEqual([round(t - shift, digits) for t in times], [round(t, digits) for t in want_times])

        # The size the settings give, with the metadata once.
        video = tc.video_stream(out)
        if row["size"] == "square":
            self.assertEqual(video["width"], 2 * video["height"])
        elif row["detail"] == 1:
            self.assertEqual((video["width"], video["height"]), tuple(int(n) for n in SIZE.split("x")))
        # Detail level 1 is equirectangular; the others carry the mesh that unsquishes their eyes,
        # which FFmpeg does not read: the test's own reader does.
        kinds = sorted(d["side_data_type"] for d in video.get("side_data_list", []))
        self.assertEqual(kinds, ["Spherical Mapping", "Stereo 3D"] if row["detail"] == 1 else ["Stereo 3D"])
        mesh = meshes(out)
        self.assertEqual(mesh[3] is None, row["detail"] == 1)

        # The audio: copied as the input holds it, or encoded as the whole conversion encodes it.
        audio = audio_packets(out)
        self.assertGreater(len(audio), 40)
        whole = self.whole(row)
        if row["mode"] != "whole":
            self.assertEqual(mesh, meshes(whole))
            self.assertEqual(audio, audio_packets(whole))
            self.assertEqual(tc.frame_times(out), tc.frame_times(whole))
            w, h = video["width"], video["height"]
            mine, theirs = tc.raw_frames(out, w, h), tc.raw_frames(whole, w, h)
            self.assertEqual(len(mine), len(theirs))
            for i, (a, b) in enumerate(zip(mine, theirs)):
                if row["crf"] == 0:
                    self.assertTrue(a == b, "frame %d differs from the whole conversion's" % i)
            if row["crf"] != 0:  # encoded apart: the same pictures, within what the encoder loses
                self.assertGreater(engine_psnr(whole, out)["y"], 40)
        if row["input"] != "pcm":
            theirs = audio_packets(clip)
            self.assertEqual([p[2] for p in audio], [p[2] for p in theirs])
            # In time with the video as in the input (Matroska counts milliseconds).
            self.assertAlmostEqual(float(audio[0][0]) - times[0], float(theirs[0][0]) - want_times[0], delta=0.0011)

        # The engines agree on the same settings.
        other = self.whole(row_of({**row, "engine": "obs" if row["engine"] == "cpu" else "cpu"}))
        figures = engine_psnr(whole, other)
        print("%s: engines' PSNR Y %.1f dB, Cb %.1f, Cr %.1f" % (row_name(row), figures["y"], figures["u"],
                                                                  figures["v"]))
        for plane, least in MIN_PSNR.items():
            self.assertGreaterEqual(figures[plane], least, plane)

    def test_each_row(self):
        expected_failures = []
        for values in ROWS:
            row = row_of(values)
            for name in os.listdir(self.dir):
                os.remove(self.path(name))
            with self.subTest(row_name(row)):
                if row["xfail"]:
                    try:
                        self.check_row(row)
                    except AssertionError as e:
                        expected_failures.append("%s (%s): %s" % (row_name(row), row["xfail"], str(e)[:200]))
                        continue
                    self.fail("passes now: unmark its expected failure (%s)" % row["xfail"])
                else:
                    self.check_row(row)
        for failure in expected_failures:
            print("expected failure: " + failure)


GROUPS = {"combinations": Combinations}


if __name__ == "__main__":
    tc.main(GROUPS)
