#!/usr/bin/env python3
"""lensfold-convert --stabilize on hand-held clips the reference model draws along a known camera
path (a slow pan with 1-3 degree shake at 2-8 Hz, a ball passing near the camera, 190-degree
lenses, H.264 at ordinary quality): the measured orientation against the truth, the shake left
in the output's view against the input's, the pan kept, both eyes turned alike (the output's
pixels against the lens model at the turned directions), and a tripod clip left as it is.

Usage: test-stabilize.py --converter EXE --shaky-clip EXE GROUP
       test-stabilize.py --list"""

import argparse
import importlib.util
import math
import os
import re
import shutil
import subprocess
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("test_convert", os.path.join(HERE, "test-convert.py"))
tc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tc)
sys.path.insert(0, HERE)
import png_read  # noqa: E402

ARGS = None
RATE = 30
FOV = 190
# H.264 at the quality of a camera's recording: coarser quantisation moves the decoded texture by the
# motion vectors' quarter pixels, by as much as the 0.05 degrees the measurement must keep to.
ENCODE = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"]


# Rotations as 3 x 3 matrices (lists of rows) and their angles, independent of the converter.
def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def transposed(m):
    return [[m[j][i] for j in range(3)] for i in range(3)]


def turn(yaw, pitch, roll):
    """The reference model's turn: roll about the axis, then pitch, then yaw (degrees)."""
    y, p, r = (math.radians(a) for a in (yaw, pitch, roll))
    ry = [[math.cos(y), 0, math.sin(y)], [0, 1, 0], [-math.sin(y), 0, math.cos(y)]]
    rx = [[1, 0, 0], [0, math.cos(p), math.sin(p)], [0, -math.sin(p), math.cos(p)]]
    rz = [[math.cos(r), -math.sin(r), 0], [math.sin(r), math.cos(r), 0], [0, 0, 1]]
    return matmul(matmul(ry, rx), rz)


def of_quaternion(w, x, y, z):
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


def rotation_vector(m):
    """Axis times angle (degrees) of a rotation matrix."""
    c = max(-1.0, min(1.0, (m[0][0] + m[1][1] + m[2][2] - 1) / 2))
    angle = math.acos(c)
    v = (m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1])
    s = math.sqrt(sum(a * a for a in v))
    if s < 1e-12:
        return (0.0, 0.0, 0.0)
    return tuple(math.degrees(angle) * a / s for a in v)


def angle(m):
    return math.sqrt(sum(a * a for a in rotation_vector(m)))


def yaw_of(m):
    """Where the view ahead points, degrees to the right."""
    return math.degrees(math.atan2(m[0][2], m[2][2]))


def high_pass(orientations, half_window):
    """Each orientation against the mean of its neighbours within half_window frames (in the
    tangent space at it): what shakes faster than the window. RMS in degrees over the frames
    whose window lies inside the clip."""
    squares, n = 0.0, 0
    for i in range(half_window, len(orientations) - half_window):
        inverse = transposed(orientations[i])
        mean = [0.0, 0.0, 0.0]
        for j in range(i - half_window, i + half_window + 1):
            v = rotation_vector(matmul(inverse, orientations[j]))
            mean = [a + b / (2 * half_window + 1) for a, b in zip(mean, v)]
        squares += sum(a * a for a in mean)
        n += 1
    return math.sqrt(squares / n)


def shake_at(t, pan=6.0, shake=1.0):
    """Yaw, pitch and roll (degrees) at time t: a pan plus a sum of sines at 2 to 8 Hz, 1 to 3
    degrees peak to peak on each axis."""
    yaw = pan * t + shake * (0.9 * math.sin(2 * math.pi * 2.3 * t) + 0.4 * math.sin(2 * math.pi * 6.1 * t + 1))
    pitch = shake * (0.7 * math.sin(2 * math.pi * 3.1 * t + 0.5) + 0.3 * math.sin(2 * math.pi * 7.7 * t))
    roll = shake * (0.8 * math.sin(2 * math.pi * 4.3 * t + 2) + 0.2 * math.sin(2 * math.pi * 2.0 * t))
    return yaw, pitch, roll


def camera_path(seconds, pan=6.0, shake=1.0, mover=True):
    """Per frame: yaw, pitch, roll (degrees) and the moving ball."""
    frames = []
    for i in range(int(seconds * RATE)):
        t = i / RATE
        # A ball walking across the view a metre and a half ahead, right to left.
        ball = (1.2 - 0.8 * t, -0.2, 1.5, 0.3) if mover else (0, 0, 0, 0)
        frames.append(shake_at(t, pan, shake) + ball)
    return frames


def box(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_box(kind, version_flags, *parts):
    return box(kind, struct.pack(">I", version_flags), *parts)


def add_camm_track(path, samples, rate):
    """Appends a camm track (one sample per 1 / rate s from 0, each bytes as given) to an MP4 whose
    index is at its end, as ffmpeg writes it: the samples in a new mdat before a new index, so
    that the other tracks' chunk offsets stay. Written from the format's description."""
    with open(path, "rb") as f:
        data = f.read()
    at, moov_at = 0, None
    while at < len(data):
        size, kind = struct.unpack_from(">I4s", data, at)
        if kind == b"moov":
            moov_at = at
        at += size
    assert moov_at is not None and at == len(data)
    moov = data[moov_at:]
    mvhd = moov.index(b"mvhd") - 4
    # mvhd (version 0): header, version and flags, two times, the time scale, the duration, ...,
    # the next track's ID last, at 104.
    movie_duration = struct.unpack_from(">I", moov, mvhd + 16)[0]
    next_id = struct.unpack_from(">I", moov, mvhd + 104)[0]
    n = len(samples)
    mdat = box(b"mdat", *samples)
    scale = rate * 100
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    tkhd = full_box(b"tkhd", 3, struct.pack(">IIII", 0, 0, next_id, 0), struct.pack(">I", movie_duration),
                    bytes(8), struct.pack(">hhhh", 0, 0, 0, 0), matrix, struct.pack(">II", 0, 0))
    mdhd = full_box(b"mdhd", 0, struct.pack(">IIIIHH", 0, 0, scale, n * 100, 0x55C4, 0))
    hdlr = full_box(b"hdlr", 0, struct.pack(">I4s", 0, b"meta"), bytes(12), b"test motion\0")
    entry = box(b"camm", bytes(6), struct.pack(">H", 1))
    stbl = box(b"stbl", full_box(b"stsd", 0, struct.pack(">I", 1), entry),
               full_box(b"stts", 0, struct.pack(">III", 1, n, 100)),
               full_box(b"stsc", 0, struct.pack(">IIII", 1, 1, n, 1)),
               full_box(b"stsz", 0, struct.pack(">II", 16, n)),
               full_box(b"stco", 0, struct.pack(">II", 1, moov_at + 8)))
    dinf = box(b"dinf", full_box(b"dref", 0, struct.pack(">I", 1), full_box(b"url ", 1)))
    trak = box(b"trak", tkhd, box(b"mdia", mdhd, hdlr, box(b"minf", full_box(b"nmhd", 0), dinf, stbl)))
    body = bytearray(moov[8:])
    struct.pack_into(">I", body, mvhd - 8 + 104, next_id + 1)
    with open(path, "wb") as f:
        f.write(data[:moov_at] + mdat + box(b"moov", bytes(body), trak))


def read_motion_file(path):
    """Per frame: (time, measured, smooth path, correction), the last three as matrices."""
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            v = [float(a) for a in line.split()]
            out.append((v[0], of_quaternion(*v[1:5]), of_quaternion(*v[5:9]), of_quaternion(*v[9:13])))
    return out


class Stabilize(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lensfold-stabilize-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def clip(self, name, width, height, frames):
        """The clip of frames as H.264; returns its path."""
        path_file = self.path(name + ".path")
        with open(path_file, "w") as f:
            for frame in frames:
                f.write(" ".join("%.9f" % v for v in frame) + "\n")
        out = self.path(name + ".mp4")
        drawer = subprocess.Popen([ARGS.shaky_clip, str(width), str(height), str(FOV), path_file],
                                  stdout=subprocess.PIPE)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                        "%dx%d" % (width, height), "-r", str(RATE), "-i", "-", *ENCODE, out],
                       stdin=drawer.stdout, check=True)
        drawer.stdout.close()
        self.assertEqual(drawer.wait(), 0)
        return out

    def lens_options(self, width, height):
        """The reference rig's circles: centred in each half, 0.97 of the half or the height."""
        d = 0.97 * min(height, width / 2) / height
        return ["--left-circle-center-x", "0.25", "--right-circle-center-x", "0.75", "--left-circle-center-y",
                "0.5", "--right-circle-center-y", "0.5", "--left-circle-diameter", "%.6f" % d,
                "--right-circle-diameter", "%.6f" % d, "--left-fov-degrees", str(FOV), "--right-fov-degrees",
                str(FOV)]

    def stabilise(self, clip, width, height, *options, engine="obs", strength="1.0"):
        out, motion = clip[:-4] + "-" + engine + ".mp4", clip[:-4] + ".motion"
        status, _, err = tc.convert(clip, "-o", out, "--quiet", "--engine", engine, "--stabilize", strength,
                                    "--motion-file", motion, *self.lens_options(width, height), *options)
        self.assertEqual(status, 0, err)
        return out, read_motion_file(motion)

    def frame_png(self, video, n, name):
        out = self.path(name)
        tc.ffmpeg("-i", video, "-vf", "select=eq(n\\,%d)" % n, "-frames:v", "1", "-pix_fmt", "rgb24", out)
        return png_read.read(out)

    def assert_eyes_turned(self, clip, out, motion, n, width, height):
        """Both eyes of output frame n show the input where the lens model puts the frame's
        correction of each eye direction: the same turn for both lenses."""
        source, output = self.frame_png(clip, n, "in.png"), self.frame_png(out, n, "out.png")
        c = motion[n][3]
        d = 0.97 * min(height, width / 2) / height
        checked, wrong = 0, []
        for eye, cx in enumerate((0.25, 0.75)):
            for lon in range(-80, 81, 8):
                for lat in range(-80, 81, 8):
                    px = int(eye * output.width / 2 + (lon / 180 + 0.5) * output.width / 2)
                    py = int((0.5 - lat / 180) * output.height)
                    u = (px - eye * output.width / 2 + 0.5) / (output.width / 2)
                    lo, la = (u - 0.5) * math.pi, (0.5 - (py + 0.5) / output.height) * math.pi
                    e = (math.cos(la) * math.sin(lo), math.sin(la), math.cos(la) * math.cos(lo))
                    v = [sum(c[i][k] * e[k] for k in range(3)) for i in range(3)]
                    theta = math.acos(max(-1.0, min(1.0, v[2])))
                    rho, psi = theta / math.radians(FOV / 2), math.atan2(v[1], v[0])
                    x = cx * width + 0.5 * rho * d * height * math.cos(psi)
                    y = 0.5 * height - 0.5 * rho * d * height * math.sin(psi)
                    if rho > 0.97 or not tc.lens_model.smooth_at(source, x, y, 16):
                        continue
                    got, want = output.at(px, py), source.sample(x, y)
                    checked += 1
                    if max(abs(a - b) for a, b in zip(got[:3], want[:3])) > 16:
                        wrong.append((eye, lon, lat, got[:3], tuple(round(a) for a in want[:3])))
        self.assertGreater(checked, 100)
        self.assertLess(len(wrong), checked // 50, wrong[:10])


class HandHeld(Stabilize):
    """A walk with a slow pan, 2:1: measured within 0.05 degrees of the truth at every frame, the
    shake taken out, the pan kept, both eyes turned alike on both engines."""

    def test_walk(self):
        width, height = 768, 384
        frames = camera_path(3.0)
        clip = self.clip("walk", width, height, frames)
        out, motion = self.stabilise(clip, width, height)
        self.assertEqual(len(motion), len(frames))
        truth = [turn(*f[:3]) for f in frames]
        truth = [matmul(transposed(truth[0]), m) for m in truth]
        errors = [angle(matmul(transposed(m[1]), t)) for m, t in zip(motion, truth)]
        self.assertLess(max(errors), 0.05, ["%.3f" % e for e in errors])
        self.assertLess(errors[-1], 0.05)

        seen = [matmul(t, m[3]) for m, t in zip(motion, truth)]
        before, after = high_pass(truth, 5), high_pass(seen, 5)
        self.assertGreater(before, 0.5)
        self.assertLess(after, before / 10, (before, after))
        # The pan goes on: the view turns as far as the camera did, over the middle second.
        mid = len(frames) // 3, 2 * len(frames) // 3
        pan = 6.0 * (mid[1] - mid[0]) / RATE
        self.assertAlmostEqual(yaw_of(seen[mid[1]]) - yaw_of(seen[mid[0]]), pan, delta=0.3)
        self.assertTrue(all(angle(m[3]) <= 5.0 for m in motion))
        self.assert_eyes_turned(clip, out, motion, 45, width, height)
        # The CPU engine turns its grid's nodes by the same corrections.
        out, cpu_motion = self.stabilise(clip, width, height, engine="cpu")
        self.assertEqual(cpu_motion, motion)
        self.assert_eyes_turned(clip, out, motion, 45, width, height)
        self.assert_eyes_turned(clip, out, motion, 80, width, height)


class Level(Stabilize):
    """16:9 with --horizon-lock: the view level with the first frame's horizon, its pitch and roll
    gone, its pan kept; level with gravity where a camm track has accelerometer readings."""

    def test_horizon_lock(self):
        width, height = 768, 432
        frames = camera_path(2.0)
        clip = self.clip("level", width, height, frames)
        _, motion = self.stabilise(clip, width, height, "--horizon-lock")
        truth = [turn(*f[:3]) for f in frames]
        truth = [matmul(transposed(truth[0]), m) for m in truth]
        errors = [angle(matmul(transposed(m[1]), t)) for m, t in zip(motion, truth)]
        self.assertLess(max(errors), 0.05, ["%.3f" % e for e in errors])
        for m, t in zip(motion, truth):
            seen = matmul(t, m[3])
            # Level: the view's x axis horizontal, its y axis upright.
            self.assertLess(abs(math.degrees(math.asin(seen[1][0]))), 0.1)
            self.assertLess(abs(math.degrees(math.asin(seen[1][2]))), 0.1)

    def test_level_with_gravity(self):
        """A camera held 1.8 degrees off level (2.2 at the first frame), with a camm track of accelerometer
        readings only (60 Hz, gravity's opposite and a walk's sway, in camera axes): the pictures
        give the turn, the readings the vertical, and the view is level with the world, not with
        the first frame."""
        width, height = 640, 320
        seconds, tilt = 2.0, (1.0, 1.5)  # pitch and roll held throughout, degrees

        def held(t):
            yaw, pitch, roll = shake_at(t, shake=0.5)
            return yaw, pitch + tilt[0], roll + tilt[1]

        frames = [held(i / RATE) + (0, 0, 0, 0) for i in range(int(seconds * RATE))]
        clip = self.clip("gravity", width, height, frames)
        samples = []
        for k in range(int(seconds * 60)):
            t = k / 60
            # The sway of walking, whole cycles over the clip, on top of gravity's 9.81 up.
            world = (0.3 * math.sin(2 * math.pi * 1.5 * t), 9.81 + 0.8 * math.sin(2 * math.pi * 2 * t),
                     0.2 * math.sin(2 * math.pi * 2.5 * t))
            camera = [sum(row[i] * world[j] for j, row in enumerate(turn(*held(t)))) for i in range(3)]
            samples.append(struct.pack("<HHfff", 0, 3, camera[0], camera[1], -camera[2]))
        add_camm_track(clip, samples, 60)

        out, motion_file = self.path("gravity-out.mp4"), self.path("gravity.motion")
        status, _, err = tc.convert(clip, "-o", out, "--engine", "cpu", "--stabilize", "1.0", "--horizon-lock",
                                    "--motion-file", motion_file, *self.lens_options(width, height))
        self.assertEqual(status, 0, err)
        said = re.search(r"level with gravity from the camm track's 120 accelerometer readings \(the first frame "
                         r"([0-9.]+) degrees from level\)", err)
        self.assertTrue(said, err)
        first_tilt = math.degrees(math.acos(turn(*frames[0][:3])[1][1]))  # its y axis against the world's
        self.assertAlmostEqual(float(said.group(1)), first_tilt, delta=0.05)
        motion = read_motion_file(motion_file)
        self.assertEqual(len(motion), len(frames))
        for m, f in zip(motion, frames):
            seen = matmul(turn(*f[:3]), m[3])  # the view in the world's axes
            self.assertLess(abs(math.degrees(math.asin(seen[1][0]))), 0.1)
            self.assertLess(abs(math.degrees(math.asin(seen[1][2]))), 0.1)

        # --motion picture leaves the track aside: level with the first frame's horizon then.
        _, first = self.stabilise(clip, width, height, "--horizon-lock", "--motion", "picture")
        seen = matmul(turn(*frames[0][:3]), first[0][3])
        self.assertGreater(abs(math.degrees(math.asin(seen[1][0]))), 1.0)


class Tripod(Stabilize):
    """A camera that does not move, with the ball walking past: left as it is within 0.01
    degrees; the progress of both passes on a terminal."""

    def test_tripod(self):
        width, height = 640, 320
        frames = camera_path(1.5, pan=0, shake=0)
        clip = self.clip("tripod", width, height, frames)
        _, motion = self.stabilise(clip, width, height)
        for m in motion:
            self.assertLess(angle(m[1]), 0.01)
            self.assertLess(angle(m[3]), 0.01)
        # Both passes show their progress on a terminal.
        status, shown = tc.convert_on_terminal(clip, "-o", self.path("shown.mp4"), "--stabilize", "1",
                                               *self.lens_options(width, height))
        self.assertEqual(status, 0, shown)
        self.assertIn(b"(pass 1 of 2: measuring the camera's motion)", shown)
        self.assertRegex(shown, rb"frame 45 of 45, [0-9.]+ frames/s, elapsed [0-9:]+ \(pass 2 of 2: (cpu|obs) engine\)")


class Segments(Stabilize):
    """--jobs 2 and --from/--to: each part measures the whole clip and applies its own frames' part
    of the same path, frame for frame as the whole conversion (lossless encoding)."""

    def test_parts(self):
        width, height = 512, 256
        clip = self.clip("parts", width, height, camera_path(2.0))
        lossless = ["--crf", "0", "--preset", "veryfast"]
        whole, motion = self.stabilise(clip, width, height, *lossless)
        jobs = self.path("jobs.mp4")
        status, _, err = tc.convert(clip, "-o", jobs, "--quiet", "--engine", "obs", "--stabilize", "1.0", "--jobs",
                                    "2", *self.lens_options(width, height), *lossless)
        self.assertEqual(status, 0, err)
        part, part_motion = self.path("part.mp4"), self.path("part.motion")
        status, _, err = tc.convert(clip, "-o", part, "--quiet", "--engine", "obs", "--stabilize", "1.0", "--from",
                                    "1", "--to", "1.5", "--motion-file", part_motion,
                                    *self.lens_options(width, height), *lossless)
        self.assertEqual(status, 0, err)
        self.assertEqual(read_motion_file(part_motion), motion)
        size = tc.video_stream(whole)["width"], tc.video_stream(whole)["height"]
        frames = tc.raw_frames(whole, *size)
        self.assertEqual(len(frames), 60)
        self.assertTrue(tc.raw_frames(jobs, *size) == frames)
        self.assertTrue(tc.raw_frames(part, *size) == frames[30:45])


class Metadata(Stabilize):
    """--stabilize metadata: the pixels of the plain conversion, and a camm track of one type 0
    sample per frame, at the frame's time, holding the camera against the smooth path (the
    correction's inverse, in camm's axes: z backward), read back by ExifTool and ffmpeg."""

    def test_camm_track(self):
        width, height = 512, 256
        clip = self.clip("meta", width, height, camera_path(1.5))
        plain = self.path("plain.mp4")
        status, _, err = tc.convert(clip, "-o", plain, "--quiet", *self.lens_options(width, height))
        self.assertEqual(status, 0, err)
        out, motion = self.stabilise(clip, width, height, engine="cpu", strength="metadata")
        size = tc.video_stream(out)["width"], tc.video_stream(out)["height"]
        self.assertTrue(tc.raw_frames(out, *size) == tc.raw_frames(plain, *size))

        # ExifTool: a camm track, a sample at every frame's time.
        p = subprocess.run(["exiftool", "-ee", "-n", "-s", out], capture_output=True, text=True, check=True)
        self.assertIn("MetaFormat                      : camm", p.stdout)
        times = [float(line.split(":")[1]) for line in p.stdout.splitlines() if line.startswith("SampleTime ")]
        self.assertEqual(len(times), len(motion))
        for t, m in zip(times, motion):
            self.assertAlmostEqual(t, m[0], delta=0.001)

        # The samples as ffmpeg demuxes them: reserved, type 0, three little-endian floats.
        raw = self.path("camm.bin")
        tc.ffmpeg("-i", out, "-map", "0:d", "-c", "copy", "-f", "data", raw)
        with open(raw, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 16 * len(motion))
        for k, m in enumerate(motion):
            reserved, kind, x, y, z = struct.unpack_from("<HHfff", data, 16 * k)
            self.assertEqual((reserved, kind), (0, 0))
            want = [math.radians(a) for a in rotation_vector(transposed(m[3]))]
            for got, expected in zip((x, y, z), (-want[0], -want[1], want[2])):
                self.assertAlmostEqual(got, expected, delta=1e-5)
        self.assertGreater(max(math.sqrt(sum(a * a for a in rotation_vector(m[3]))) for m in motion), 0.5)


class CammInput(Stabilize):
    """--motion: a camm track of the input (orientations at 30 Hz, 100 ms late against the
    pictures) is found, its offset measured against the pictures and taken out, and its
    orientations used; --motion picture leaves it aside, --motion camm needs one."""

    def test_camm_input(self):
        width, height = 512, 256
        frames = camera_path(2.0)
        clip = self.clip("camm", width, height, frames)
        plain = self.path("plain.mp4")
        shutil.copy(clip, plain)
        late = 0.1
        samples = []
        for k in range(len(frames) + 3):
            v = [math.radians(a) for a in rotation_vector(turn(*shake_at(k / RATE - late)))]
            samples.append(struct.pack("<HHfff", 0, 0, -v[0], -v[1], v[2]))
        add_camm_track(clip, samples, RATE)
        tags = [st.get("codec_tag_string") for st in tc.ffprobe(clip, "-show_streams")["streams"]]
        self.assertEqual(tags, ["avc1", "camm"])

        out, motion_file = self.path("out.mp4"), self.path("out.motion")
        status, _, err = tc.convert(clip, "-o", out, "--engine", "obs", "--stabilize", "1.0", "--motion-file",
                                    motion_file, *self.lens_options(width, height))
        self.assertEqual(status, 0, err)
        self.assertRegex(err, r"camm track's times lie 10[0-2] ms from the pictures'")
        motion = read_motion_file(motion_file)
        truth = [turn(*f[:3]) for f in frames]
        truth = [matmul(transposed(truth[0]), m) for m in truth]
        errors = [angle(matmul(transposed(m[1]), t)) for m, t in zip(motion, truth)]
        self.assertLess(max(errors), 0.05, ["%.3f" % e for e in errors])

        _, picture = self.stabilise(clip, width, height, "--motion", "picture")
        _, plain_motion = self.stabilise(plain, width, height)
        self.assertEqual(picture, plain_motion)
        status, _, err = tc.convert(plain, "-o", self.path("none.mp4"), "--stabilize", "1", "--motion", "camm",
                                    *self.lens_options(width, height))
        self.assertEqual(status, 3, err)
        self.assertIn("has no camm track", err)


class Refusals(Stabilize):
    """What stabilising cannot do, refused with status 2 before a frame is converted."""

    def test_refused(self):
        width, height = 256, 128
        clip = self.clip("short", width, height, camera_path(0.2))
        lenses = self.lens_options(width, height)
        cases = [
            (["--horizon-lock", *lenses], "--horizon-lock goes with --stabilize"),
            (["--motion-file", self.path("m"), *lenses], "--motion-file goes with --stabilize"),
            (["--stabilize", "0", *lenses], "--stabilize: \"0\" is not a number of seconds"),
            (["--stabilize", "1", *lenses[:-4]], "no margin"),
            (["--stabilize", "1", "--vformat", "2D"], "dual-fisheye"),
            (["--stabilize", "1", "--motion-file", clip, *lenses], "the motion file %s would overwrite an input" % clip),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                out = self.path("out.mp4")
                status, _, err = tc.convert(clip, "-o", out, "--quiet", *options)
                self.assertEqual(status, 2, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
        with self.subTest(container="mkv"):
            out = self.path("out.mkv")
            status, _, err = tc.convert(clip, "-o", out, "--quiet", "--stabilize", "metadata", *lenses)
            self.assertEqual(status, 2, err)
            self.assertIn("only an MP4 output holds", err)
            self.assertFalse(os.path.exists(out))
        with self.subTest(join="mkv"):  # parts with a camm track joined into Matroska
            part = self.path("part.mp4")
            status, _, err = tc.convert(clip, "-o", part, "--quiet", "--stabilize", "metadata", *lenses)
            self.assertEqual(status, 0, err)
            out = self.path("joined.mkv")
            status, _, err = tc.convert("--concat", part, "-o", out)
            self.assertEqual(status, 2, err)
            self.assertIn("its camm track (camera motion) goes into MP4 only", err)
            self.assertFalse(os.path.exists(out))


GROUPS = {c.__name__: c for c in (HandHeld, Level, Tripod, Segments, Metadata, CammInput, Refusals)}


def main():
    global ARGS
    if sys.argv[1:] == ["--list"]:
        print("\n".join(GROUPS))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--converter", required=True)
    parser.add_argument("--shaky-clip", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    ARGS = parser.parse_args()
    tc.ARGS = ARGS
    suite = unittest.TestLoader().loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
