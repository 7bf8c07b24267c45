#!/usr/bin/env python3
"""The streams beside the video and the file's metadata, through lensfold-convert's video
conversion and --inject-metadata: small files made here with the ffmpeg program (edit lists,
truncation, PCM, FLAC and Vorbis sound, Matroska stereo modes, chapters, tags, rotation, HDR10 data,
duplicate timestamps, a late clock), each case's status, message, frames and times against ffprobe's reading
of the input as played, audio bit for bit where copied, metadata read back, and no other file
changed or left.

Usage: test-streams.py --converter EXE --generator EXE --stereo-picture EXE --sample PNG GROUP
       test-streams.py --list"""

import importlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
tc = importlib.import_module("test-convert")  # noqa: E402

ffmpeg, ffprobe, frame_times, convert = tc.ffmpeg, tc.ffprobe, tc.frame_times, tc.convert


def audio_md5(path, decoded=False):
    """The audio packets' data, as a copy keeps it, or the sound they decode to."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a",
                        *([] if decoded else ["-c", "copy"]), "-f", "md5", "-"],
                       check=True, capture_output=True, timeout=60)
    return p.stdout.decode().strip()


def as_played(path):
    """Frames and duration of the video as ffprobe decodes it, and the audio codecs."""
    probe = ffprobe(path, "-count_frames", "-show_streams", "-show_format")
    video = [s for s in probe["streams"] if s["codec_type"] == "video"][0]
    times = [float(t) for t in frame_times(path)]
    return {"frames": int(video["nb_read_frames"]), "span": round(times[-1] - times[0], 3) if times else 0,
            "audio": [s["codec_name"] for s in probe["streams"] if s["codec_type"] == "audio"]}


HDR = ["Content light level metadata", "Mastering display metadata"]


def read_back(path):
    """The metadata a case checks: tags of the file, chapters, the video's stereo mode, rotation,
    pixel aspect ratio, and the HDR10 data of its first frame."""
    probe = ffprobe(path, "-show_streams", "-show_format", "-show_chapters")
    video = [s for s in probe["streams"] if s["codec_type"] == "video"][0]
    side = {d["side_data_type"]: d for d in video.get("side_data_list", [])}
    first = ffprobe(path, "-select_streams", "v", "-show_frames", "-read_intervals", "%+#1")["frames"][0]
    tags = {k.lower(): v for k, v in probe["format"].get("tags", {}).items()}
    return {"start": round(float(probe["format"]["start_time"]), 1), "title": tags.get("title"), "creation_time": tags.get("creation_time", "")[:19],
            "location": tags.get("location"),
            "chapters": [c["tags"]["title"] for c in probe["chapters"]],
            "stereo": side.get("Stereo 3D", {}).get("type"),
            "rotation": side.get("Display Matrix", {}).get("rotation"),
            "sar": video.get("sample_aspect_ratio"),
            "hdr": sorted(d["side_data_type"] for d in first.get("side_data_list", []) if d["side_data_type"] in HDR),
            "hdr_stream": sorted(k for k in side if k in HDR)}


def make_fixtures(d):
    """The inputs, once per group (about 3 s to make)."""
    p = lambda name: os.path.join(d, name)  # noqa: E731
    src = ["-f", "lavfi", "-i", "testsrc=size=128x64:rate=10", "-f", "lavfi", "-i", "sine=sample_rate=48000"]
    x264 = ["-c:v", "libx264", "-preset", "ultrafast"]
    ffmpeg(*src, "-t", "1", "-c:v", "prores", "-c:a", "aac", p("prores.mov"))
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "pcm_s16le", p("pcm16.mov"))
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "pcm_s24le", p("pcm24.mov"))
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "flac", p("flac.mkv"))
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "libvorbis", p("vorbis.mkv"))
    # Matroska gives these packets no durations; float PCM decodes to channels in no stated order.
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "alac", p("alac.mkv"))
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "pcm_f32le", p("float.mkv"))
    # A stream-copy trim: an edit list hiding the lead-in from the keyframe before 0.7 s.
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=128x64:rate=30", "-f", "lavfi", "-i", "sine=sample_rate=48000",
           "-t", "2", *x264, "-g", "30", "-c:a", "aac", p("long.mp4"))
    ffmpeg("-ss", "0.7", "-i", p("long.mp4"), "-c", "copy", "-t", "1", p("trim.mov"))
    # Whole files cut in half, the MP4 with its index in front.
    ffmpeg(*src, "-t", "2", *x264, "-c:a", "aac", "-movflags", "+faststart", p("whole.mp4"))
    ffmpeg("-i", p("whole.mp4"), "-c", "copy", p("whole.mkv"))
    for ext in ("mp4", "mkv"):
        with open(p("whole." + ext), "rb") as f:
            data = f.read()
        with open(p("cut." + ext), "wb") as f:
            f.write(data[:len(data) // 2])
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "aac", "-metadata:s:v", "stereo_mode=top_bottom", p("top-bottom.mkv"))
    # A camcorder's transport stream, its clock an hour in.
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "aac", "-output_ts_offset", "3600", p("late.ts"))
    # Chapters, title, creation time, location, non-square pixels and a display matrix turned 90 degrees.
    with open(p("chapters.txt"), "w") as f:
        f.write(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=First\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Second\n")
    ffmpeg(*src, "-i", p("chapters.txt"), "-t", "1", "-map", "0:v", "-map", "1:a", "-map_chapters", "2",
           "-vf", "setsar=4/3", *x264, "-c:a", "aac", "-metadata", "title=The shoot",
           "-metadata", "creation_time=2024-05-01T10:00:00Z", "-metadata", "location=+48.8577+002.2950/",
           p("tagged.mp4"))
    os.remove(p("chapters.txt"))
    with open(p("tagged.mp4"), "r+b") as f:
        data = f.read()
        at = data.find(b"tkhd")  # version 0: the matrix 40 bytes after the version
        assert data[at + 4] == 0
        f.seek(at + 44)
        f.write(struct.pack(">9i", 0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=128x64:rate=10", "-t", "0.5", "-pix_fmt", "yuv420p10le",
           "-c:v", "libx265", "-x265-params", "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)"
           "R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400", "-color_primaries", "bt2020",
           "-color_trc", "smpte2084", "-colorspace", "bt2020nc", p("hdr.mkv"))
    # Two video packets at each time (intra only, so that the pictures decode), and audio alike.
    ffmpeg(*src, "-t", "1", *x264, "-g", "1", "-c:a", "aac", "-bsf:v", "setts=ts=trunc(N/2)*2", p("dup-video.mkv"))
    ffmpeg(*src, "-t", "1", *x264, "-c:a", "aac", "-bsf:a", "setts=ts=trunc(N/2)*1024", p("dup-audio.mkv"))


class Streams(tc.Workdir):
    fixtures = None

    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="lensfold-streams-")
        make_fixtures(cls.fixtures)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, True)

    def run_cases(self, cases, run):
        """cases: (input, options, output, status, words, expected); expected names what the
        output must show: "frames" (as the input plays), "audio" (bit for bit as the input's),
        "codecs" (the audio codecs), and read_back()'s keys."""
        for name, options, out, status, words, expected in cases:
            with self.subTest(name=name, options=options, out=out):
                clip = self.path(name)
                shutil.copy(os.path.join(self.fixtures, name), clip)
                in_place = "--in-place" in options
                target = clip if in_place else self.path(out)
                before = self.snapshot()
                got, stdout, stderr = run(*options, clip, *([] if in_place else ["-o", target]))
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                after = self.snapshot()
                if status != 0:
                    self.assertEqual(stdout, "")
                    self.assertEqual(after, before, "files changed")
                else:
                    self.assertEqual(stdout, target + "\n")
                    changed = {k for k in set(before) | set(after) if before.get(k) != after.get(k)}
                    self.assertEqual(changed, {os.path.basename(target)}, "another file changed or was left")
                    played, output = as_played(clip), as_played(target)
                    meta = read_back(target) if set(expected) - {"frames", "audio", "sound", "codecs"} else {}
                    for key, value in expected.items():
                        if key == "frames":
                            want = value if value is not True else played["frames"]
                            self.assertEqual(output["frames"], want)
                            if value is True:
                                self.assertLessEqual(abs(output["span"] - played["span"]), 0.002)
                        elif key == "audio":
                            self.assertEqual(audio_md5(target), audio_md5(clip))
                        elif key == "sound":  # the muxer strips ADTS headers, say
                            self.assertEqual(audio_md5(target, True), audio_md5(clip, True))
                        elif key == "codecs":
                            self.assertEqual(output["audio"], value)
                        else:
                            self.assertEqual(meta[key], value, key)
                os.remove(clip)
                if os.path.exists(target):
                    os.remove(target)


TAGS = {"title": "The shoot", "creation_time": "2024-05-01T10:00:00", "location": "+48.8577+002.2950/",
        "chapters": ["First", "Second"]}


class Inject(Streams):
    def test_streams_and_metadata_each_kept_encoded_or_refused(self):
        cases = [  # input, options, output, status, words, expected
            ("prores.mov", [], "o.mp4", 2, ["prores", "cannot go into an MP4", ".mkv"], {}),
            ("prores.mov", [], "o.mkv", 0, [], {"frames": True, "audio": True}),
            ("trim.mov", [], "o.mp4", 0, [], {"frames": True, "audio": True}),
            ("trim.mov", [], "o.mkv", 2, ["hidden lead-in", ".mp4"], {}),
            ("cut.mp4", [], "o.mp4", 3, ["truncated", "declares 20", "--allow-damaged"], {}),
            ("cut.mkv", [], "o.mkv", 3, ["truncated", "--allow-damaged"], {}),
            ("cut.mp4", ["--in-place"], None, 3, ["truncated"], {}),
            ("cut.mp4", ["--allow-damaged"], "o.mp4", 0, ["warning", "truncated"], {"frames": True}),
            ("cut.mkv", ["--allow-damaged", "--in-place"], None, 0, ["warning", "truncated"], {"frames": 9}),
            ("pcm16.mov", [], "o.mp4", 0, ["pcm_s16le", "encoded to AAC", ".mkv"],
             {"frames": True, "codecs": ["aac"]}),
            ("pcm24.mov", ["--audio", "copy"], "o.mp4", 2, ["pcm_s24le", ".mkv", "--audio encode"], {}),
            ("pcm16.mov", ["--audio", "none"], "o.mp4", 0, ["left out", "--audio none"], {"codecs": []}),
            ("pcm24.mov", [], "o.mkv", 0, [], {"frames": True, "audio": True, "codecs": ["pcm_s24le"]}),
            ("flac.mkv", [], "o.mp4", 0, ["flac", "encoded to AAC"], {"frames": True, "codecs": ["aac"]}),
            # MP4 holds Vorbis only in a mapping that browsers and headsets do not play.
            ("vorbis.mkv", [], "o.mp4", 0, ["vorbis", "encoded to AAC", "do not play"],
             {"frames": True, "codecs": ["aac"]}),
            ("vorbis.mkv", ["--audio", "copy"], "o.mp4", 2, ["vorbis", ".mkv", "--audio encode"], {}),
            ("alac.mkv", [], "o.mp4", 0, [], {"frames": True, "audio": True, "codecs": ["alac"]}),
            ("float.mkv", [], "o.mp4", 0, ["pcm_f32le", "encoded to AAC"], {"codecs": ["aac"]}),
            ("top-bottom.mkv", [], "o.mkv", 0, [], {"stereo": "side by side", "audio": True}),
            ("top-bottom.mkv", ["--sformat", "mono"], "o.mkv", 0, [], {"stereo": "2D"}),
            ("top-bottom.mkv", [], "o.mp4", 0, [], {"stereo": "side by side"}),
            ("tagged.mp4", [], "o.mp4", 0, [],
             {**TAGS, "rotation": -90, "sar": "4:3", "stereo": "side by side", "audio": True}),
            ("tagged.mp4", ["--sformat", "mono"], "o.mkv", 0, ["display rotation", "left out", ".mp4 keeps it"],
             {"title": "The shoot", "chapters": ["First", "Second"], "sar": "4:3", "stereo": "2D"}),
            ("hdr.mkv", [], "o.mp4", 0, [], {"frames": True, "hdr": HDR}),
            ("late.ts", [], "o.mp4", 0, [], {"frames": True, "start": 0.0, "sound": True}),
            ("dup-video.mkv", [], "o.mp4", 3, ["same time", "MP4", ".mkv"], {}),
            ("dup-video.mkv", [], "o.mkv", 0, [], {"frames": True, "audio": True}),
        ]
        # Without a display: this mode never starts libobs.
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.run_cases(cases, lambda *a: convert("--inject-metadata", *a, env=env))


class Convert(Streams):
    def test_audio_and_metadata_beside_the_converted_video(self):
        cases = [  # input, options, output, status, words, expected
            ("pcm16.mov", [], "o.mp4", 0, ["pcm_s16le", "encoded to AAC"], {"frames": True, "codecs": ["aac"]}),
            ("pcm24.mov", ["--audio", "copy"], "o.mp4", 2, ["pcm_s24le", ".mkv"], {}),
            ("pcm16.mov", [], "o.mkv", 0, [], {"frames": True, "audio": True, "codecs": ["pcm_s16le"]}),
            ("flac.mkv", [], "o.mp4", 0, ["flac", "encoded to AAC"], {"frames": True, "codecs": ["aac"]}),
            ("vorbis.mkv", [], "o.mp4", 0, ["vorbis", "encoded to AAC", "do not play"],
             {"frames": True, "codecs": ["aac"]}),
            ("vorbis.mkv", ["--jobs", "2"], "o.mp4", 0, ["vorbis", "encoded to AAC"],
             {"frames": True, "codecs": ["aac"]}),
            ("vorbis.mkv", [], "o.mkv", 0, [], {"frames": True, "audio": True, "codecs": ["vorbis"]}),
            ("tagged.mp4", [], "o.mp4", 0, ["display rotation (90 degrees) is not carried over",
                                             "pixel aspect ratio 4:3"],
             {**TAGS, "rotation": None, "stereo": "side by side", "audio": True}),
            ("tagged.mp4", ["--sformat", "mono"], "o.mkv", 0, [], {"title": "The shoot",
                                                                   "chapters": ["First", "Second"], "stereo": "2D"}),
            # HDR10 data read from the input's first frame, into the encoder's SEI and the container.
            ("hdr.mkv", ["--codec", "hevc"], "o.mp4", 0, [], {"frames": True, "hdr": HDR, "hdr_stream": HDR}),
            ("hdr.mkv", ["--codec", "hevc"], "o.mkv", 0, [], {"hdr": HDR, "hdr_stream": HDR}),
            ("dup-audio.mkv", [], "o.mp4", 3, ["audio stream", "same time", ".mkv"], {}),
            # The converted video's frames are timed anew: each repeated time moves on a tick.
            ("dup-video.mkv", [], "o.mp4", 0, ["no later time", "one tick"], {"frames": True, "audio": True}),
            ("dup-video.mkv", [], "o.mkv", 0, [], {"frames": True, "audio": True}),
        ]
        self.run_cases(cases, lambda *a: convert(*a, *tc.FAST))


GROUPS = {"inject": Inject, "convert": Convert}


if __name__ == "__main__":
    tc.main(GROUPS)
