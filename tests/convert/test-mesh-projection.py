#!/usr/bin/env python3
"""The mesh projection of lensfold-convert's videos, read by the test's own reader
(mesh_reader.py, written from the format's description) and used as a player uses it: a detail
level's output, whose mesh must show each of its pixels in the direction the detail geometry
gives it (computed here), and whose eyes rendered through the mesh must match the input seen
through the lens model; the camera's own frames kept (--keep-fisheye), whose meshes must show
each pixel in the direction the lens model gives it, to a fraction of an input pixel. ffprobe
and exiftool must still read every file.

Usage: test-mesh-projection.py --converter EXE --generator EXE --stereo-picture EXE --sample PNG GROUP
       test-mesh-projection.py --list"""

import importlib
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
tc = importlib.import_module("test-convert")  # noqa: E402
import lens_model  # noqa: E402
import mesh_reader as mr  # noqa: E402
import png_read  # noqa: E402

ffmpeg, convert = tc.ffmpeg, tc.convert


def clip(workdir, name, width, height, frames=3):
    """A short H.264 clip of the generator's dual-fisheye picture at this size."""
    picture = workdir.path(name + ".png")
    tc.generate(picture, width, height)
    path = workdir.path(name + ".mp4")
    ffmpeg("-loop", "1", "-framerate", "10", "-i", picture, "-frames:v", str(frames), "-c:v", "libx264",
           "-preset", "ultrafast", "-pix_fmt", "yuv420p", path)
    return path, picture


def first_frame(workdir, video):
    out = workdir.path(os.path.basename(video) + ".png")
    ffmpeg("-i", video, "-frames:v", "1", out)
    return png_read.read(out)


def outside_readers_accept(path):
    """ffprobe reads the file and its frames without an error (a mesh it calls unsupported), and
    exiftool finds its structure valid."""
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", path], capture_output=True,
                       timeout=60)
    e = subprocess.run(["exiftool", "-validate", "-warning", "-a", path], capture_output=True, timeout=60)
    return p.returncode == 0 and b"nb_read_frames" in p.stdout and b"Validate" in e.stdout and \
        b": OK" in e.stdout and b"Warning" not in e.stdout


# ---- the detail levels' geometry, as the product describes it ----

def axis_position(s, length, border, core, f):
    """The output position (pixels from the eye's edge) of eye texture coordinate s: the core
    carries the central share f of the field, the near border is `border` long, the far border
    what is left."""
    m = (1 - f) / 2
    if s <= m:
        return s / m * border
    if s <= m + f:
        return border + (s - m) / f * core
    return border + core + (s - m - f) / m * (length - border - core)


def detail_4_eye(base_w, base_h, stereo):
    """(eye width, height, x border, y border, core width, core height) at level 4."""
    out_w, out_h = tc.size_rule(base_w, 43 / 64, 4), tc.size_rule(base_h, 43 / 64, 4)
    core_w, core_h = math.ceil(base_w * 0.5), math.ceil(base_h * 0.5)
    eye_w = out_w / 2 if stereo else out_h
    eye_core_w = min(math.ceil(core_w / 2), eye_w) if stereo else core_h
    return eye_w, out_h, int((eye_w - eye_core_w) / 2), (out_h - core_h) // 2, eye_core_w, core_h


def by_direction(mesh, cell=5):
    """The mesh's triangles by the 5-degree cells of longitude and latitude they reach."""
    bins = {}
    for t, tri in enumerate(mesh.triangles):
        lons, lats = [], []
        for i in tri:
            x, y, z = mesh.vertices[i][:3]
            lons.append(math.degrees(math.atan2(x, -z)))
            lats.append(math.degrees(math.asin(max(-1, min(1, y)))))
        # A little wider: vertices on a cell's edge are a float's rounding to either side of it.
        for a in range(math.floor((min(lons) - 0.01) / cell), math.floor((max(lons) + 0.01) / cell) + 1):
            for b in range(math.floor((min(lats) - 0.01) / cell), math.floor((max(lats) + 0.01) / cell) + 1):
                bins.setdefault((a, b), []).append(tri)
    return bins


# ---- the camera's lenses, as the product describes them ----

def turned(d, yaw, pitch, roll):
    """A direction of the eye (x right, y up, z forward) as the lens sees it: roll about the
    axis, then pitch, then yaw, in degrees."""
    r, p, y = math.radians(roll), math.radians(pitch), math.radians(yaw)
    x0, y0, z0 = d
    x0, y0 = x0 * math.cos(r) - y0 * math.sin(r), x0 * math.sin(r) + y0 * math.cos(r)
    y0, z0 = y0 * math.cos(p) + z0 * math.sin(p), -y0 * math.sin(p) + z0 * math.cos(p)
    x0, z0 = x0 * math.cos(y) + z0 * math.sin(y), -x0 * math.sin(y) + z0 * math.cos(y)
    return x0, y0, z0


def lens_point(d, lens, width, height):
    """Where an equidistant lens puts eye direction d in the frame (pixels), and rho."""
    x, y, z = turned(d, *lens.get("turn", (0, 0, 0)))
    theta = math.acos(max(-1.0, min(1.0, z)))
    rho = theta / math.radians(lens["fov"] / 2)
    psi = math.atan2(y, x) + math.radians(lens.get("rotation", 0))
    radius = 0.5 * lens["d"] * height * rho
    return lens["cx"] * width + radius * math.cos(psi), lens["cy"] * height - radius * math.sin(psi), rho


def lens_options(lens, side):
    options = ["--%s-circle-center-x" % side, repr(lens["setting_cx"]), "--%s-circle-center-y" % side,
               repr(lens["cy"]), "--%s-circle-diameter" % side, repr(lens["d"]), "--%s-fov-degrees" % side,
               str(lens["fov"])]
    for axis, value in zip(("yaw", "pitch", "roll"), lens.get("turn", (0, 0, 0))):
        options += ["--%s-%s-degrees" % (side, axis), repr(value)]
    return options


class Detail(tc.Workdir):
    def check_mesh(self, path, base, stereo, input_picture, lenses):
        container, mode, encoding, meshes = mr.read(path)
        self.assertEqual(encoding, b"dfl8")
        self.assertEqual(len(meshes), 1, "one mesh for both eyes")
        if container == "mp4":
            self.assertEqual(mode, 2 if stereo else 0)
        else:
            self.assertIn(mode, (1,) if stereo else (0, None))
        player = mr.Player(meshes[0])
        self.assertTrue(player.counter_clockwise())
        eye_w, eye_h, bx, by, core_w, core_h = detail_4_eye(*base, stereo)

        # Each pixel shown where the geometry puts it: dots over the whole eye.
        worst = 0.0
        for lon in range(-88, 89, 4):
            for lat in range(-88, 89, 4):
                x = axis_position(lon / 180 + 0.5, eye_w, bx, core_w, 0.5)
                y = axis_position(0.5 - lat / 180, eye_h, by, core_h, 0.5)
                d = player.direction_at(x / eye_w, 1 - y / eye_h)
                self.assertIsNotNone(d, (lon, lat))
                worst = max(worst, mr.angle_degrees(d, mr.eye_direction(lon, lat)))
        self.assertLess(worst, 0.05)

        # The eyes drawn through the mesh from the decoded frame against the input seen through
        # the lens model, where the input is smooth.
        frame, bins = first_frame(self, path), by_direction(meshes[0])
        checked, mismatches = 0, []
        for e, lens in enumerate(lenses if stereo else lenses[:1]):
            for lon in range(-75, 76, 6):
                for lat in range(-75, 76, 6):
                    d = mr.eye_direction(lon, lat)
                    uv = player.texture_for(d, bins.get((math.floor(lon / 5), math.floor(lat / 5)), []))
                    self.assertIsNotNone(uv, (lon, lat))
                    x, y, rho = lens_model.predicted_lens_point(lon / 180 + 0.5, 0.5 - lat / 180, lens, 0,
                                                                input_picture.width, input_picture.height)
                    if rho > 0.97 or not lens_model.smooth_at(input_picture, x, y, 12):
                        continue
                    got = frame.sample(e * eye_w + uv[0] * eye_w, (1 - uv[1]) * eye_h)
                    want = input_picture.sample(x, y)
                    checked += 1
                    if max(abs(a - b) for a, b in zip(got[:3], want[:3])) > 24:
                        mismatches.append((e, lon, lat, got[:3], want[:3]))
        self.assertGreater(checked, 100)
        self.assertLess(len(mismatches), checked // 50, mismatches[:5])
        self.assertTrue(outside_readers_accept(path), path)
        return worst, meshes[0]

    def test_a_2_by_1_clip_at_detail_4_in_mp4_whole_and_in_segments(self):
        source, picture = clip(self, "wide", 1024, 512)
        lenses = ({"cx": 0.25, "cy": 0.5, "d": 1.0, "fov": 180}, {"cx": 0.75, "cy": 0.5, "d": 1.0, "fov": 180})
        whole = self.path("d4.mp4")
        status, _, stderr = convert(*tc.FAST, "--detail", "4", source, "-o", whole)
        self.assertEqual(status, 0, stderr)
        worst, mesh = self.check_mesh(whole, (1024, 512), True, png_read.read(picture), lenses)
        print("  detail 4, 2:1, mp4: %d vertices, %d triangles, worst %.4f degrees" %
              (len(mesh.vertices), len(mesh.triangles), worst))
        # In segments and joined, or with --jobs: the same mesh.
        jobs = self.path("jobs.mp4")
        self.assertEqual(convert(*tc.FAST, "--detail", "4", "--jobs", "2", source, "-o", jobs)[0], 0)
        self.assertEqual(mr.read(jobs)[3][0].vertices, mesh.vertices)

    def test_a_16_by_9_clip_with_square_eyes_at_detail_4_in_matroska(self):
        source, picture = clip(self, "uhd", 960, 540)
        d = 480 / 540
        lenses = ({"cx": 0.25, "cy": 0.5, "d": d, "fov": 180}, {"cx": 0.75, "cy": 0.5, "d": d, "fov": 180})
        out = self.path("d4.mkv")
        status, _, stderr = convert(*tc.FAST, "--detail", "4", "--output-size", "square", "--eye-height", "384",
                                    "--left-circle-diameter", repr(d), "--right-circle-diameter", repr(d),
                                    source, "-o", out)
        self.assertEqual(status, 0, stderr)
        _, mesh = self.check_mesh(out, (768, 384), True, png_read.read(picture), lenses)
        # Injected with the settings it was made with: the same mesh; square eyes of another
        # height, or no height, are refused.
        injected = self.path("injected.mkv")
        square = ["--detail", "4", "--output-size", "square"]
        status, _, stderr = convert("--inject-metadata", "--force", *square, "--eye-height", "384", out, "-o",
                                    injected)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(mr.read(injected)[3][0].vertices, mesh.vertices)
        status, _, stderr = convert("--inject-metadata", "--force", *square, "--eye-height", "400", out, "-o",
                                    injected)
        self.assertEqual((status, "detail 4 with these settings makes" in stderr), (2, True), stderr)
        status, _, stderr = convert("--inject-metadata", "--force", *square, out, "-o", injected)
        self.assertEqual((status, "--detail does not apply" in stderr), (2, True), stderr)
        # Mono: the left eye alone, one mesh over the whole frame.
        mono = self.path("mono.mkv")
        status, _, stderr = convert(*tc.FAST, "--detail", "4", "--sformat", "mono", "--left-circle-diameter",
                                    repr(d), source, "-o", mono)
        self.assertEqual(status, 0, stderr)
        self.check_mesh(mono, (540, 540), False, png_read.read(picture), lenses)

    def test_level_1_keeps_its_equirectangular_box(self):
        source, _ = clip(self, "wide", 1024, 512, 1)
        out = self.path("d1.mp4")
        self.assertEqual(convert(*tc.FAST, source, "-o", out)[0], 0)
        _, found = mr.mp4_boxes(out)
        self.assertIn(b"equi", found)
        self.assertNotIn(b"mshp", found)


class Camera(tc.Workdir):
    """The camera's own frames: lenses swapped (each in the other half), unequal and turned."""

    LEFT = {"setting_cx": 0.26, "cx": 0.76, "cy": 0.5, "d": 0.95, "fov": 190, "turn": (0.0, 0.0, 0.0)}
    RIGHT = {"setting_cx": 0.74, "cx": 0.24, "cy": 0.48, "d": 0.9, "fov": 170, "turn": (1.5, -2.0, 3.0)}

    def check_meshes(self, path, lenses, width, height):
        container, mode, encoding, meshes = mr.read(path)
        self.assertEqual(len(meshes), len(lenses))
        if len(lenses) == 2 and container == "mp4":
            self.assertEqual(mode, 3, "stereo-custom")
        worst_px, worst_deg = 0.0, 0.0
        for mesh, lens in zip(meshes, lenses):
            player = mr.Player(mesh)
            self.assertTrue(player.counter_clockwise())
            pixels_per_radian = 0.5 * lens["d"] * height / math.radians(lens["fov"] / 2)
            for lon in range(-89, 90, 2):
                for lat in range(-89, 90, 2):
                    d = mr.eye_direction(lon, lat)
                    eye = (d[0], d[1], -d[2])
                    x, y, rho = lens_point(eye, lens, width, height)
                    # The mesh ends at the circle; at the frame's edges and the halves' a grid
                    # step (a few pixels) short.
                    half, margin = (0 if lens["cx"] < 0.5 else width / 2), 8
                    if rho > 0.995 or not (half + margin < x < half + width / 2 - margin and
                                           margin < y < height - margin):
                        continue
                    shown = player.direction_at(x / width, 1 - y / height)
                    self.assertIsNotNone(shown, (lon, lat))
                    error = mr.angle_degrees(shown, d)
                    worst_deg = max(worst_deg, error)
                    worst_px = max(worst_px, math.radians(error) * pixels_per_radian)
        self.assertLess(worst_px, 0.05)
        self.assertTrue(outside_readers_accept(path), path)
        return worst_px, worst_deg, meshes

    def options(self):
        return ["--lenses-swapped", "true", *lens_options(self.LEFT, "left"), *lens_options(self.RIGHT, "right")]

    def video_md5(self, path):
        p = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", "md5", "-"],
                           check=True, capture_output=True, timeout=60)
        return p.stdout

    def test_a_2_by_1_camera_file_tagged_without_re_encoding(self):
        source, _ = clip(self, "camera", 1024, 512)
        out = self.path("vr180.mp4")
        status, _, stderr = convert("--keep-fisheye", "--inject-metadata", *self.options(), source, "-o", out)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(self.video_md5(out), self.video_md5(source), "the video copied packet for packet")
        worst_px, worst_deg, meshes = self.check_meshes(out, (self.LEFT, self.RIGHT), 1024, 512)
        print("  camera 2:1, mp4: %s vertices, worst %.4f px, %.4f degrees" %
              ([len(m.vertices) for m in meshes], worst_px, worst_deg))
        # Read back: converting it says it carries a mesh; injecting again refuses the mesh
        # there, and replaces it with --force.
        status, _, stderr = convert(*tc.FAST, out, "-o", self.path("converted.mp4"))
        self.assertEqual(status, 0, stderr)
        self.assertIn("carries a mesh projection (a mesh per eye)", stderr)
        again = self.path("again.mp4")
        status, _, stderr = convert("--inject-metadata", out, "-o", again)
        self.assertEqual(status, 3, stderr)
        self.assertIn("already carries spherical metadata", stderr)
        self.assertEqual(convert("--inject-metadata", "--force", out, "-o", again)[0], 0)
        self.assertIsNone(mr.read(again)[3])

    def test_a_16_by_9_camera_file_re_encoded_in_matroska_and_mono(self):
        source, _ = clip(self, "camera", 960, 540)
        out = self.path("vr180.mkv")
        status, _, stderr = convert(*tc.FAST, "--keep-fisheye", *self.options(), source, "-o", out)
        self.assertEqual(status, 0, stderr)
        self.assertEqual((tc.video_stream(out)["width"], tc.video_stream(out)["height"]), (960, 540))
        _, _, meshes = self.check_meshes(out, (self.LEFT, self.RIGHT), 960, 540)
        # In time ranges and joined: the first segment's meshes.
        parts = [self.path("part%d.mkv" % k) for k in (1, 2)]
        for part, span in zip(parts, (["--to", "0.1"], ["--from", "0.1"])):
            status, _, stderr = convert(*tc.FAST, "--keep-fisheye", *self.options(), *span, source, "-o", part)
            self.assertEqual(status, 0, stderr)
        joined = self.path("joined.mkv")
        status, _, stderr = convert("--concat", *parts, "-o", joined)
        self.assertEqual(status, 0, stderr)
        self.assertEqual([m.vertices for m in mr.read(joined)[3]], [m.vertices for m in meshes])
        mono = self.path("mono.mkv")
        status, _, stderr = convert("--keep-fisheye", "--inject-metadata", "--sformat", "mono", *self.options(),
                                    source, "-o", mono)
        self.assertEqual(status, 0, stderr)
        self.check_meshes(mono, (self.LEFT,), 960, 540)


GROUPS = {"detail": Detail, "camera": Camera}


if __name__ == "__main__":
    tc.main(GROUPS)
