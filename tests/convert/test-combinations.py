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
import math
import os
import re
import shutil
import struct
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

_spec = importlib.util.spec_from_file_location("test_stabilize", os.path.join(HERE, "test-stabilize.py"))
_stabilize = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_stabilize)
add_camm_track = _stabilize.add_camm_track

# What a row's keys default to. mode: whole, jobs (--jobs N, N from "jobs") or concat (--from/--to at the cuts,
# joined with --concat); cuts: where concat cuts the clip (seconds); size: input, or square eyes
# of eye_height; crf: 0 is lossless (segments give the whole conversion's frames byte for byte),
# any other keeps x264's B-frames, which it hardly chooses when lossless.
# codec: h264, hevc or av1 (SVT-AV1 has no lossless mode: its segments are compared as encoded
# apart); chroma: 420 or keep; keep_fisheye: the input's frames kept, tagged with the lenses' meshes;
# stabilize: --stabilize's value (seconds, or metadata), with horizon_lock and motion (--motion).
DEFAULT = {"input": "aac", "engine": "cpu", "size": "input", "eye_height": 256, "detail": 1, "container": "mp4",
           "mode": "whole", "jobs": 3, "cuts": ("0.7", "1.3"), "crf": 0, "codec": "h264", "chroma": "420",
           "keep_fisheye": False, "stabilize": None, "horizon_lock": False, "motion": None, "xfail": None}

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

# The options that came later, pairwise over the values that apply to each (a group of its own, run
# beside the first).
OPTION_ROWS = [
    # 4:4:4 and 4:2:2 input: kept with --chroma keep, else written 4:2:0 with a notice.
    {"input": "444", "chroma": "keep"},
    {"input": "prores422", "chroma": "keep", "size": "square", "container": "mkv", "mode": "jobs"},
    {"input": "444", "chroma": "keep", "engine": "obs", "size": "square", "mode": "concat"},
    {"input": "prores422", "size": "square", "mode": "jobs"},
    # The camera's own frames with the lenses' meshes: no engine resamples them.
    {"keep_fisheye": True},
    {"keep_fisheye": True, "container": "mkv", "mode": "jobs", "jobs": 2},
    {"keep_fisheye": True, "mode": "concat", "detail": 4},
    # A camera's two lens tracks, read side by side.
    {"input": "two-lens"},
    {"input": "two-lens", "engine": "obs", "size": "square", "container": "mkv", "mode": "jobs"},
    {"input": "two-lens", "size": "square", "mode": "concat"},
    {"input": "two-lens", "engine": "obs", "container": "mkv", "mode": "concat", "detail": 4},
    # Vorbis: encoded to AAC into MP4 (in one process with --jobs), copied into Matroska.
    {"input": "vorbis"},
    {"input": "vorbis", "mode": "jobs"},
    {"input": "vorbis", "container": "mkv"},
    # AV1 into MP4, Matroska and WebM (which takes Opus sound); 10 bits kept.
    {"codec": "av1"},
    {"codec": "av1", "engine": "obs", "size": "square", "container": "mkv", "mode": "jobs", "jobs": 2},
    {"codec": "av1", "input": "opus", "container": "webm", "mode": "concat"},
    {"codec": "av1", "input": "opus", "engine": "obs", "size": "square", "container": "webm", "mode": "jobs",
     "jobs": 2},
    {"codec": "av1", "input": "10-bit", "container": "mkv"},
    # Stabilised, on a hand-held clip of 190-degree lenses: every part measures the whole clip and
    # applies its own frames' part of the same path. As metadata, a camm track (MP4 only), its
    # samples in segments those of the whole conversion.
    {"input": "shaky", "stabilize": "1.0"},
    {"input": "shaky", "stabilize": "1.0", "engine": "obs", "size": "square", "container": "mkv", "mode": "jobs"},
    {"input": "shaky", "stabilize": "1.0", "engine": "obs", "detail": 4, "mode": "concat"},
    {"input": "shaky-opus", "stabilize": "1.0", "codec": "av1", "size": "square", "container": "webm",
     "mode": "concat"},
    {"input": "shaky", "stabilize": "1.0", "horizon_lock": True, "detail": 4, "container": "mkv", "mode": "jobs"},
    {"input": "shaky", "stabilize": "0.5", "horizon_lock": True, "engine": "obs"},
    {"input": "shaky-camm", "stabilize": "1.0", "motion": "camm", "mode": "jobs", "jobs": 2},
    {"input": "shaky-camm", "stabilize": "1.0", "motion": "camm", "engine": "obs", "size": "square",
     "container": "mkv", "mode": "concat"},
    {"input": "shaky", "stabilize": "metadata"},
    {"input": "shaky", "stabilize": "metadata", "engine": "obs", "size": "square", "mode": "jobs"},
    {"input": "shaky", "stabilize": "metadata", "detail": 4, "mode": "concat"},
    {"input": "shaky-camm", "stabilize": "metadata", "motion": "camm", "horizon_lock": True, "engine": "obs",
     "mode": "concat"},
]

# The clips: 640 x 360, 2 s at 25 frames/s (H.264 with B-frames, a key frame every 25 frames) with
# a tone of AAC, unless a clip says otherwise.
SIZE, SECONDS = "640x360", 2
SHAKY_SIZE, SHAKE_X, SHAKE_Y = "384x192", (3, 3.1), (2, 2.3)  # pixels peak, Hz
SHAKY = {"size": SHAKY_SIZE, "seconds": 1.4, "video": ["-bf", "2", "-g", "25"],
         "source": "testsrc2=size=416x224:rate=25,crop=384:192:16+%d*sin(2*PI*%g*t):16+%d*sin(2*PI*%g*t)" %
         (SHAKE_X[0], SHAKE_X[1], SHAKE_Y[0], SHAKE_Y[1]),
         "options": ["--left-fov-degrees", "190", "--right-fov-degrees", "190"]}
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
    "pcm": {"name": "pcm.mov", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "pcm_s16le"],
            "encoded": ("mp4",)},
    # 4:4:4 H.264 and ProRes 422 (10 bits).
    "444": {"name": "444.mp4", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "aac"], "format": "yuv444p"},
    "prores422": {"name": "prores422.mov", "codec": "prores_ks", "video": ["-profile:v", "2"],
                  "audio": ["-c:a", "aac"], "format": "yuv422p10le"},
    "10-bit": {"name": "10-bit.mkv", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "aac"],
               "format": "yuv420p10le"},
    # Each lens in a track of its own (the second the pattern mirrored), read as a picture twice as wide.
    # The engines' Cb differs more on it (measured: Y 49.9 to 51.6 dB, Cb 37.7 to 38.6, Cr 46.5 to
    # 46.7), most where the lens circles touch the frame's top and bottom (Cb 40.4 dB without the
    # two chroma rows at each, 42.3 without eight); within the circles, against the lens model's
    # own sampling of the input, the CPU engine's Cb gives 50 dB and libobs's 41.5, as much with
    # the colours at 60 % saturation, so not from RGBA's clipping.
    "two-lens": {"name": "two-lens.mp4", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "aac"],
                 "lens_tracks": True, "min_psnr": {"y": 47.0, "u": 36.0, "v": 44.0}},
    "vorbis": {"name": "vorbis.mkv", "video": ["-bf", "2", "-g", "25"], "audio": ["-c:a", "libvorbis"],
               "encoded": ("mp4",)},
    # Hand-held: the pattern shaken by a few pixels at 2 to 3 Hz, seen through 190-degree lenses
    # (a margin of 5 degrees to turn the view in), small and 1.4 s long so that both passes stay
    # quick: every part of a row measures the whole clip again, at about 12 ms a frame. That is
    # still two groups of frames, the cuts at 0.7 and 1.3 s inside them, and more than 40 audio
    # packets.
    "shaky": {**SHAKY, "name": "shaky.mp4", "audio": ["-c:a", "aac"]},
    "shaky-opus": {**SHAKY, "name": "shaky-opus.mkv", "audio": ["-c:a", "libopus"]},
    # With a camera's camm track of the same shake (orientations at the frames' times).
    "shaky-camm": {**SHAKY, "name": "shaky-camm.mp4", "audio": ["-c:a", "aac"], "camm": True},
}

ENCODING = ["--preset", "veryfast", "--quiet"]
# The engines' agreement on this pattern (measured: Y 49.9 to 56.0 dB lossless, 44.3 at CRF 20 and
# 46.2 in AV1; Cb 39.6 to 53.9, Cr 37.0 to 56.1), lower than on the smooth pictures of
# test-cpu-engine.py: the libobs path goes through 8-bit RGBA, which clips the colours the blurred
# edges' 4:2:0 chroma puts outside RGB (the CPU engine keeps them) and swscale filters its chroma
# back down; the lens circles' rims each engine smooths its own way. A wrong mapping or plane
# gives under 20 dB.
MIN_PSNR = {"y": 42.0, "u": 37.5, "v": 35.0}


def row_of(values):
    row = dict(DEFAULT)
    row.update(values)
    return row


def row_name(row):
    return " ".join("%s=%s" % (k, row[k]) for k in DEFAULT if k != "xfail" and row[k] != DEFAULT[k]) or "defaults"


def options(row):
    """The converter's options for a row's settings (its mode apart)."""
    opts = ["--engine", row["engine"], "--detail", str(row["detail"]), "--crf", str(row["crf"])]
    if row["codec"] != DEFAULT["codec"]:
        opts += ["--codec", row["codec"]]
    if row["chroma"] != DEFAULT["chroma"]:
        opts += ["--chroma", row["chroma"]]
    if row["keep_fisheye"]:
        opts += ["--keep-fisheye"]
    if row["size"] == "square":
        opts += ["--output-size", "square", "--eye-height", str(row["eye_height"])]
    if row["stabilize"]:
        opts += ["--stabilize", row["stabilize"]]
    if row["horizon_lock"]:
        opts += ["--horizon-lock"]
    if row["motion"]:
        opts += ["--motion", row["motion"]]
    return opts + CLIPS[row["input"]].get("options", [])


def make_clip(path, clip):
    # Blurred a little: the engines resample alike, but differ where an edge is sharper than a pixel.
    # Made with the BT.709 matrix it is tagged with (swscale's default is BT.601's): read as BT.709,
    # BT.601's saturated colours lie outside RGB, which the libobs path's RGBA clips (by up to 50
    # code values) and the CPU engine's YUV does not.
    # (Tagged by setparams too: the ProRes encoder takes no tags from the options.)
    vf = clip.get("filter", "null") + ",gblur=sigma=1.5,scale=out_color_matrix=bt709,format=" + \
        clip.get("format", "yuv420p") + ",setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709"
    seconds = clip.get("seconds", SECONDS)
    if clip.get("lens_tracks"):  # mirrored as RGB, so that its chroma stays where its luma is
        graph = ["-filter_complex", "[0:v]split[a][b];[a]%s[l];[b]hflip,%s[r]" % (vf, vf), "-map", "[l]", "-map", "[r]",
                 "-map", "1:a"]
    else:
        graph = ["-vf", vf]
    codec = clip.get("codec", "libx264")
    source = clip.get("source", "testsrc2=size=%s:rate=%s" % (SIZE, clip.get("rate", "25")))
    ffmpeg("-f", "lavfi", "-t", str(seconds), "-i", source, "-f", "lavfi",
           "-t", str(clip.get("audio_seconds", seconds)), "-i", "sine=frequency=440:sample_rate=48000", *graph,
           "-fps_mode", "passthrough", *clip.get("timing", []), "-c:v", codec,
           *(["-preset", "veryfast"] if codec.startswith("libx") else []), *clip["video"],
           "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", *clip["audio"], path)
    if clip.get("camm"):
        add_camm_track(path, shake_samples(seconds), 25)


def shake_samples(seconds):
    """camm type 0 samples (angle-axis in camm's axes: x right, y up, z backward) of the shaky
    clips' shake at 25 Hz: the crop moved right by dx pixels is the camera turned right by about
    dx degrees (a 190-degree lens across 192 pixels); moved down, turned down."""
    samples = []
    for k in range(int(seconds * 25) + 2):
        t = k / 25
        yaw = SHAKE_X[0] * math.sin(2 * math.pi * SHAKE_X[1] * t)
        pitch = SHAKE_Y[0] * math.sin(2 * math.pi * SHAKE_Y[1] * t)
        # Ours: turning right is about y (up), turning down about x (right); camm's z backward
        # mirrors a rotation vector's x and y.
        v = [math.radians(pitch), math.radians(yaw), 0.0]
        samples.append(struct.pack("<HHfff", 0, 0, -v[0], -v[1], v[2]))
    return samples


def picture_size(clip):
    """The picture the converter reads: a camera's two lens tracks side by side."""
    w, h = (int(n) for n in clip.get("size", SIZE).split("x"))
    return (2 * w if clip.get("lens_tracks") else w), h


class Probe:
    """What one decoding pass of ffprobe shows of a file's video: the first video stream
    (ffprobe -show_streams, its side data among it), its frame count as decoded (-count_frames)
    and its frames' times; and the times of every video stream's frames as ffprobe prints them."""

    def __init__(self, path):
        found = ffprobe(path, "-count_frames", "-show_streams", "-select_streams", "v", "-show_entries",
                        "frame=stream_index,best_effort_timestamp_time")
        self.video = found["streams"][0]
        self.frames = int(self.video["nb_read_frames"])
        self.texts = [f["best_effort_timestamp_time"] for f in found["frames"]]
        self.times = [float(f["best_effort_timestamp_time"]) for f in found["frames"]
                      if f["stream_index"] == self.video["index"]]


def audio_packets(path):
    """(time, duration, MD5) of each audio packet; the first AAC packet of an AV1 Matroska file
    comes without a duration (N/A)."""
    packets = ffprobe(path, "-select_streams", "a", "-show_packets", "-show_data_hash", "MD5",
                      "-show_entries", "packet=pts_time,duration_time,data_hash")["packets"]
    return [(p["pts_time"], p.get("duration_time"), p["data_hash"]) for p in packets]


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
    ROWS = ROWS

    @classmethod
    def setUpClass(cls):
        cls.shared = tc.tempfile.mkdtemp(prefix="lensfold-combinations-")
        cls.clips, cls.wholes, cls.measured = {}, {}, {}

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
        """The whole conversion for a row's input and settings, made once for all rows: its path and
        the converter's messages."""
        key = (row["input"], row["container"], *options(row))
        if key not in self.wholes:
            out = os.path.join(self.shared, "whole-%d.%s" % (len(self.wholes), row["container"]))
            status, stdout, stderr = convert(self.clip(row["input"]), "-o", out, *options(row), *ENCODING)
            self.assertEqual(status, 0, "the whole conversion: " + stderr)
            self.assertEqual(stdout, out + "\n")
            self.wholes[key] = out, stderr
        return self.wholes[key]

    def made(self, measure, *paths):
        """measure(*paths) of files made once for all rows (the clips, the whole conversions), which
        no row changes: measured once, however many rows read them."""
        key = (measure, *paths)
        if key not in self.measured:
            self.measured[key] = measure(*paths)
        return self.measured[key]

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
        return out, stderr

    def check_notices(self, row, clip, stderr):
        """What the converter tells of the input's ways (stderr of the conversion, or of the first
        segment's, which the join does not repeat)."""
        input_clip = CLIPS[row["input"]]
        if input_clip.get("lens_tracks"):
            self.assertIn("stores each lens in a video track of its own", stderr)
        if row["container"] in input_clip.get("encoded", ()):
            self.assertIn("encoded to AAC", stderr)
        chroma = {"yuv444p": "4:4:4", "yuv422p10le": "4:2:2"}.get(input_clip.get("format"))
        told = "the input's chroma is %s; the output's is 4:2:0" % chroma
        if chroma and row["chroma"] == "420" and not row["keep_fisheye"]:
            self.assertIn(told, stderr)
        else:
            self.assertNotIn("the input's chroma is", stderr)

    def check_row(self, row):
        clip = self.clip(row["input"])
        input_clip = CLIPS[row["input"]]
        out, stderr = self.run_row(row)
        if row["mode"] != "concat":
            self.check_notices(row, clip, stderr)

        # The input's frames, at its times; a Matroska output may move them all by the same lead-in.
        probed, wanted = Probe(out), self.made(Probe, clip)
        frames, times = probed.frames, probed.times
        want_frames, want_times = wanted.frames, wanted.times
        self.assertEqual(frames, want_frames)
        self.assertEqual(len(times), frames)
        matroska = row["container"] in ("mkv", "webm")
        shift = times[0] - want_times[0] if matroska else 0.0
        self.assertLess(abs(shift), 0.03)
        digits = 3 if matroska else 6
        self.assertEqual([round(t - shift, digits) for t in times], [round(t, digits) for t in want_times])

        # The size the settings give, its codec and chroma, with the metadata once.
        video = probed.video
        if row["size"] == "square" and not row["keep_fisheye"]:
            self.assertEqual(video["width"], 2 * video["height"])
        elif row["detail"] == 1 or row["keep_fisheye"]:
            self.assertEqual((video["width"], video["height"]), picture_size(input_clip))
        self.assertEqual(video["codec_name"], row["codec"])
        fmt = input_clip.get("format", "yuv420p")
        chroma = fmt[3:6] if row["chroma"] == "keep" or row["keep_fisheye"] else "420"
        deep = fmt.endswith("10le") and row["codec"] != "h264"
        self.assertEqual(video["pix_fmt"], "yuv%sp%s" % (chroma, "10le" if deep else ""))
        # Detail level 1 is equirectangular; the others, and the camera's own frames, carry the mesh
        # that unsquishes their eyes or tells where the lenses look, which FFmpeg does not read: the
        # test's own reader does.
        mesh_projection = row["detail"] != 1 or row["keep_fisheye"]
        kinds = sorted(d["side_data_type"] for d in video.get("side_data_list", []))
        self.assertEqual(kinds, ["Stereo 3D"] if mesh_projection else ["Spherical Mapping", "Stereo 3D"])
        mesh = meshes(out)
        self.assertEqual(mesh[3] is not None, mesh_projection)
        if row["keep_fisheye"] and row["detail"] != 1:  # the lenses' meshes, whatever the detail level
            self.assertEqual(mesh, self.made(meshes, self.whole(row_of({**row, "detail": 1, "mode": "whole"}))[0]))

        # --stabilize metadata: a camm track (by ffprobe and ExifTool), a sample at each frame's
        # time; in segments, the whole conversion's samples.
        motion = tc.packet_hashes(out, "d") if row["stabilize"] == "metadata" else None
        if motion is not None:
            tags = [st.get("codec_tag_string") for st in ffprobe(out, "-show_streams")["streams"]]
            self.assertEqual(tags.count("camm"), 1, tags)
            self.assertEqual([round(float(m[0]), 3) for m in motion], [round(t, 3) for t in times])
            found = subprocess.run(["exiftool", "-ee", "-n", "-s", out], capture_output=True, text=True,
                                   check=True).stdout
            self.assertIn("MetaFormat                      : camm", found)
            self.assertEqual(sum(line.startswith("SampleTime ") for line in found.splitlines()), frames)
            if row["mode"] != "whole":
                self.assertEqual(motion, tc.packet_hashes(self.whole(row)[0], "d"))

        # The audio: copied as the input holds it, or encoded as the whole conversion encodes it.
        audio = audio_packets(out)
        self.assertGreater(len(audio), 40)
        whole, whole_stderr = self.whole(row)
        if row["mode"] == "concat":
            self.check_notices(row, clip, whole_stderr)
        if row["mode"] != "whole":
            self.assertEqual(mesh, self.made(meshes, whole))
            self.assertEqual(audio, self.made(audio_packets, whole))
            self.assertEqual(probed.texts, self.made(Probe, whole).texts)
            w, h = video["width"], video["height"]
            mine, theirs = tc.raw_frames(out, w, h), tc.raw_frames(whole, w, h)
            self.assertEqual(len(mine), len(theirs))
            lossless = row["crf"] == 0 and row["codec"] != "av1"
            for i, (a, b) in enumerate(zip(mine, theirs)):
                if lossless:
                    self.assertTrue(a == b, "frame %d differs from the whole conversion's" % i)
            if not lossless:  # encoded apart: the same pictures, within what the encoder loses
                self.assertGreater(engine_psnr(whole, out)["y"], 40)
        if row["container"] not in input_clip.get("encoded", ()):
            theirs = self.made(audio_packets, clip)
            self.assertEqual([p[2] for p in audio], [p[2] for p in theirs])
            # In time with the video as in the input (Matroska counts milliseconds).
            self.assertAlmostEqual(float(audio[0][0]) - times[0], float(theirs[0][0]) - want_times[0], delta=0.0011)

        # The engines agree on the same settings (where one resamples the frames).
        if row["keep_fisheye"]:
            return
        other, _ = self.whole(row_of({**row, "engine": "obs" if row["engine"] == "cpu" else "cpu"}))
        figures = self.made(engine_psnr, whole, other)
        print("%s: engines' PSNR Y %.1f dB, Cb %.1f, Cr %.1f" % (row_name(row), figures["y"], figures["u"],
                                                                  figures["v"]))
        for plane, least in input_clip.get("min_psnr", MIN_PSNR).items():
            self.assertGreaterEqual(figures[plane], least, plane)

    def test_each_row(self):
        expected_failures = []
        for values in self.ROWS:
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


class Options(Combinations):
    ROWS = OPTION_ROWS


GROUPS = {"combinations": Combinations, "options": Options}


if __name__ == "__main__":
    tc.main(GROUPS)
