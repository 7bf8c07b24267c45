#!/usr/bin/env python3
"""lensfold-convert from the outside: output sizes against the size rule, output pixels against
the lens geometry (computed here, independently of the filter), error statuses and messages with
no output left behind, settings files, sequences and the mesh export.

Usage: test-convert.py --converter EXE --generator EXE --sample PNG GROUP
GROUP is one of: sizes, pixels, errors, settings, sequence, mesh, hostile."""

import argparse
import hashlib
import json
import math
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lens_model  # noqa: E402
import png_read  # noqa: E402

ARGS = None


def convert(*args, env=None, stderr_fd=None, limit_file_size=None):
    """Runs the converter; returns (exit status, stdout, stderr)."""

    def limit():
        if limit_file_size is not None:
            # Past the limit write() fails with EFBIG instead of the process being killed.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))

    p = subprocess.run([ARGS.converter, *args], env=env, stdout=subprocess.PIPE,
                       stderr=stderr_fd if stderr_fd is not None else subprocess.PIPE,
                       preexec_fn=limit, timeout=60)
    return p.returncode, p.stdout.decode(), (p.stderr or b"").decode()


def generate(path, width, height):
    subprocess.run([ARGS.generator, path, str(width), str(height)], check=True)


def size_rule(base, factor, level):
    """An output length: ceil(base * factor), rounded up to 16 for every level but the first."""
    n = math.ceil(base * factor)
    return n if level == 1 else (n + 15) // 16 * 16


OUTPUT_FACTORS = {1: 1.0, 2: 0.875, 3: 0.75, 4: 43 / 64, 5: 43 / 64, 6: 73 / 128}


class Workdir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lensfold-convert-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)


class Sizes(Workdir):
    def test_output_size_follows_the_detail_level_and_layout(self):
        cases = [  # options, base size the level applies to
            ([], (1024, 512), 1),
            (["--detail", "4"], (1024, 512), 4),
            (["--detail", "6"], (1024, 512), 6),
            (["--detail", "2"], (1024, 512), 2),
            (["--sformat", "mono"], (512, 512), 1),  # one fisheye eye is square
            (["--sformat", "mono", "--detail", "4"], (512, 512), 4),
        ]
        for options, (w, h), level in cases:
            with self.subTest(options=options):
                out = self.path("out.png")
                status, stdout, stderr = convert(ARGS.sample, "-o", out, *options)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(stdout, out + "\n")
                factor = OUTPUT_FACTORS[level]
                self.assertEqual(png_read.size_of(out), (size_rule(w, factor, level), size_rule(h, factor, level)))

    def test_detail_4_of_the_sample_is_688_by_352(self):
        # 1024 * 43/64 = 688 exactly; 512 * 43/64 = 344, rounded up to 352.
        out = self.path("d4.png")
        self.assertEqual(convert(ARGS.sample, "--detail", "4", "-o", out)[0], 0)
        self.assertEqual(png_read.size_of(out), (688, 352))


class Pixels(Workdir):
    def check_against_geometry(self, options, left, right, rotation):
        out = self.path("out.png")
        status, _, stderr = convert(ARGS.sample, "-o", out, *options)
        self.assertEqual(status, 0, stderr)
        picture, source = png_read.read(out), png_read.read(ARGS.sample)
        self.assertEqual((picture.width, picture.height), (source.width, source.height))  # detail 1
        checked, total, mismatches = lens_model.compare_eyes(picture, source, (left, right), rotation)
        self.assertEqual(mismatches, [])
        self.assertGreater(checked, 0.4 * total)  # the rest sit on grid lines, marker edges or the rim

    def test_default_settings_unwarp_each_lens_by_the_equidistant_model(self):
        left = {"cx": 0.25, "cy": 0.5, "d": 1.0, "fov": 180}
        right = {"cx": 0.75, "cy": 0.5, "d": 1.0, "fov": 180}
        self.check_against_geometry([], left, right, 0)

    def test_circle_fov_and_rotation_options_reach_the_filter(self):
        left = {"cx": 0.26, "cy": 0.5, "d": 0.95, "fov": 160}  # 160 degrees: black beyond 80
        right = {"cx": 0.75, "cy": 0.48, "d": 1.0, "fov": 180}
        options = ["--left-circle-center-x", "0.26", "--left-circle-diameter", "0.95", "--left-fov-degrees", "160",
                   "--right-circle-center-y", "0.48", "--fisheye-rotation-degrees", "30"]
        self.check_against_geometry(options, left, right, 30)

    def test_a_16_by_9_frame_with_round_circles(self):
        # A UHD-shaped frame: the sample's circles are as wide as a half, 480 of 540 lines.
        source_path = self.path("uhd-shaped.png")
        generate(source_path, 960, 540)
        d = 480 / 540
        lenses = ({"cx": 0.25, "cy": 0.5, "d": d, "fov": 180}, {"cx": 0.75, "cy": 0.5, "d": d, "fov": 180})
        circles = ["--left-circle-diameter", repr(d), "--right-circle-diameter", repr(d)]
        source = png_read.read(source_path)
        out = self.path("out.png")
        status, _, stderr = convert(source_path, "-o", out, *circles)
        self.assertEqual(status, 0, stderr)
        picture = png_read.read(out)
        self.assertEqual((picture.width, picture.height), (960, 540))
        checked, total, mismatches = lens_model.compare_eyes(picture, source, lenses, 0)
        self.assertEqual(mismatches, [])
        self.assertGreater(checked, 0.4 * total)

        # At detail 4 (656 x 368) each eye is its half: its centre shows its lens's centre.
        small = self.path("d4.png")
        self.assertEqual(convert(source_path, "--detail", "4", "-o", small, *circles)[0], 0)
        picture = png_read.read(small)
        self.assertEqual((picture.width, picture.height), (656, 368))
        for e, lens_x in ((0, 240), (1, 720)):
            got = picture.sample(e * 328 + 164, 184)
            want = source.sample(lens_x, 270)
            self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 3, "eye %d" % e)

    def test_eye_centres_show_the_lens_centres_at_every_level(self):
        source = png_read.read(ARGS.sample)
        for detail in ("1", "4", "6"):
            with self.subTest(detail=detail):
                out = self.path("d%s.png" % detail)
                self.assertEqual(convert(ARGS.sample, "--detail", detail, "-o", out)[0], 0)
                picture = png_read.read(out)
                eye = picture.width / 2  # each eye is its half of the output
                for e, lens_x in ((0, source.width // 4), (1, 3 * source.width // 4)):
                    got = picture.sample(e * eye + eye / 2, picture.height / 2)
                    want = source.sample(lens_x, source.height / 2)
                    self.assertLessEqual(max(abs(a - b) for a, b in zip(got, want)), 3, "eye %d" % e)


class Errors(Workdir):
    def test_each_failure_has_its_status_and_message_and_leaves_no_file(self):
        not_image = self.path("in", "notes.png")
        os.makedirs(self.path("in"))
        with open(not_image, "w") as f:
            f.write("not a picture\n")
        with open(self.path("in", "plain-file"), "w") as f:
            f.write("x")
        os.makedirs(self.path("no-effect"))
        os.makedirs(self.path("broken-effect"))
        with open(self.path("broken-effect", "fisheye.effect"), "w") as f:
            f.write("technique Draw { pass { vertex_shader = Missing(v_in); } }\n")
        out_dir = self.path("out")
        os.makedirs(out_dir)
        out = os.path.join(out_dir, "result.png")
        no_display = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        cases = [  # name, arguments, environment, status, message
            ("missing input", [self.path("in", "missing.png"), "-o", out], None, 3, "cannot read"),
            ("not a picture", [not_image, "-o", out], None, 3, "cannot decode"),
            ("empty pattern", [self.path("in", "%04d.png"), "-o", out_dir], None, 3, "no input frames match"),
            ("missing output directory", [ARGS.sample, "-o", self.path("nowhere", "x.png")], None, 4, "cannot write"),
            ("output under a file", [ARGS.sample, "-o", self.path("in", "plain-file", "x.png")], None, 4,
             "not a directory"),
            ("unknown option", [ARGS.sample, "-o", out, "--bogus"], None, 2, "unknown option --bogus"),
            ("bad list value", [ARGS.sample, "-o", out, "--vformat", "ERP"], None, 2,
             '--vformat: "ERP" is not one of "fisheye", "erp", "2D"'),
            ("bad detail", [ARGS.sample, "-o", out, "--detail", "7"], None, 2, '--detail: "7" is not one of'),
            ("bad number", [ARGS.sample, "-o", out, "--left-circle-diameter", "wide"], None, 2,
             '--left-circle-diameter: "wide" is not a number'),
            ("fractional degrees", [ARGS.sample, "-o", out, "--right-fov-degrees", "180.5"], None, 2,
             "is not a whole number"),
            ("number out of range", [ARGS.sample, "-o", out, "--left-circle-center-x", "1.5"], None, 2,
             "is outside 0 to 1"),
            ("missing value", [ARGS.sample, "-o", out, "--detail"], None, 2, "--detail needs a value"),
            ("not png output", [ARGS.sample, "-o", os.path.join(out_dir, "x.jpg")], None, 2, "must be a .png file"),
            ("sequence into one file", [self.path("in"), "-o", out], None, 2, "a sequence needs an output directory"),
            ("two inputs", [ARGS.sample, ARGS.sample, "-o", out], None, 2, "only one input"),
            ("no output", [ARGS.sample], None, 2, "no output given"),
            ("overwriting the input", [not_image, "-o", not_image], None, 2, "would overwrite an input"),
            ("no display", [ARGS.sample, "-o", out], no_display, 5, "scripts/with-display lensfold-convert"),
            ("no plug-in", [ARGS.sample, "-o", out, "--plugin", self.path("lensfold.so")], None, 5,
             "plug-in not found"),
            ("no effect", [ARGS.sample, "-o", out, "--data", self.path("no-effect")], None, 5, "fisheye.effect"),
            ("broken effect", [ARGS.sample, "-o", out, "--data", self.path("broken-effect")], None, 5,
             "the lensfold filter could not be created"),
        ]
        for name, args, env, status, message in cases:
            with self.subTest(name):
                got, stdout, stderr = convert(*args, env=env)
                self.assertEqual(got, status, stderr)
                self.assertIn(message, stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(os.listdir(out_dir), [], "output left behind")

    def test_a_failed_write_leaves_neither_the_file_nor_a_temporary(self):
        out_dir = self.path("out")
        os.makedirs(out_dir)
        status, _, stderr = convert(ARGS.sample, "-o", os.path.join(out_dir, "big.png"), limit_file_size=4096)
        self.assertEqual(status, 4, stderr)
        self.assertIn("cannot write", stderr)
        self.assertEqual(os.listdir(out_dir), [])


class Settings(Workdir):
    def write_json(self, name, value):
        with open(self.path(name), "w") as f:
            json.dump(value, f)
        return self.path(name)

    def test_settings_files_in_both_forms_and_in_order_with_options(self):
        bare = self.write_json("bare.json", {"detail": "4"})
        entry = self.write_json("entry.json", {  # as a scene collection stores a source's filter
            "id": "lensfold", "name": "VR180", "enabled": True, "versioned_id": "lensfold",
            "settings": {"detail": "4", "sformat": "mono"}})
        cases = [
            (["--settings", bare], (688, 352)),
            (["--settings", entry], (352, 352)),
            (["--settings", entry, "--detail", "1"], (512, 512)),  # options after the file win
            (["--detail", "1", "--settings", bare], (688, 352)),  # the file after the option wins
            (["--settings", bare, "--settings", entry, "--sformat", "stereo"], (688, 352)),
        ]
        for options, size in cases:
            with self.subTest(options=options):
                out = self.path("out.png")
                status, _, stderr = convert(ARGS.sample, "-o", out, *options)
                self.assertEqual(status, 0, stderr)
                self.assertEqual(png_read.size_of(out), size)

    def test_defaults_come_from_the_filter_and_files_are_checked(self):
        status, stdout, stderr = convert("--print-settings", "--right-circle-center-y", "0.4")
        self.assertEqual(status, 0, stderr)
        settings = json.loads(stdout)
        self.assertEqual(settings["left_circle_center_x"], 0.25)
        self.assertEqual(settings["right_circle_center_x"], 0.75)
        self.assertEqual(settings["right_circle_center_y"], 0.4)
        self.assertEqual(settings["left_fov_degrees"], 180)
        self.assertEqual(settings["detail"], "1")

        other = self.write_json("other.json", {"id": "crop_filter", "settings": {"left": 4}})
        status, _, stderr = convert("--settings", other, ARGS.sample, "-o", self.path("x.png"))
        self.assertEqual(status, 2)
        self.assertIn('holds a filter of type "crop_filter"', stderr)

        # A key the filter does not read is only a warning.
        odd = self.write_json("odd.json", {"detail": "4", "colour": "red"})
        status, _, stderr = convert("--settings", odd, "--print-settings")
        self.assertEqual(status, 0, stderr)
        self.assertIn('"colour" is no lensfold setting', stderr)
        self.assertFalse(os.path.exists(self.path("x.png")))


    def test_detected_circles_are_settings_the_converter_takes(self):
        # The sample at 16:9: round circles as wide as a half (480 px), centred in the halves.
        source = self.path("uhd-shaped.png")
        generate(source, 960, 540)
        status, stdout, stderr = convert("--detect-circles", source)
        self.assertEqual(status, 0, stderr)
        self.assertIn("lens circles in", stderr)
        found = json.loads(stdout)
        # The sample's dark ground and grid reach its rim, so it is no fixture for sub-pixel
        # accuracy (the unit tests have those): within 1.5 px here.
        for key, want in (("left_circle_center_x", 240 / 960), ("right_circle_center_x", 720 / 960),
                          ("left_circle_center_y", 0.5), ("right_circle_center_y", 0.5),
                          ("left_circle_diameter", 480 / 540), ("right_circle_diameter", 480 / 540)):
            scale = 960 if key.endswith("_x") else 540
            self.assertAlmostEqual(found[key] * scale, want * scale, delta=1.5, msg=key)
        settings = self.write_json("circles.json", found)
        status, _, stderr = convert("--settings", settings, source, "-o", self.path("out.png"))
        self.assertEqual(status, 0, stderr)

        status, stdout, stderr = convert("--detect-circles", self.path("out.png"))  # an unwarped picture
        self.assertEqual(status, 3)
        self.assertIn("no lens circles found", stderr)
        self.assertEqual(stdout, "")


class Sequence(Workdir):
    def make_frames(self, names_and_sizes):
        os.makedirs(self.path("frames"))
        for name, (w, h) in names_and_sizes:
            generate(self.path("frames", name), w, h)

    def test_a_directory_of_frames_in_name_order_each_at_its_own_size(self):
        # Written out of order and at different sizes: a stale frame or a wrong order shows.
        self.make_frames([("b.png", (192, 96)), ("a.png", (128, 64)), ("c.png", (256, 128))])
        with open(self.path("frames", "readme.txt"), "w") as f:
            f.write("not a frame")
        status, stdout, stderr = convert(self.path("frames"), "-o", self.path("out"))
        self.assertEqual(status, 0, stderr)
        names = [self.path("out", n) for n in ("a.png", "b.png", "c.png")]
        self.assertEqual(stdout.splitlines(), names)
        self.assertEqual([png_read.size_of(n) for n in names], [(128, 64), (192, 96), (256, 128)])
        self.assertEqual(stderr, "")  # not a terminal: no progress line

    def test_a_pattern_keeps_its_numbers(self):
        self.make_frames([("f-%03d.png" % n, (128, 64)) for n in (7, 8, 9)])
        status, stdout, stderr = convert(self.path("frames", "f-%03d.png"), "-o", self.path("out", "vr-%d.png"))
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout.splitlines(), [self.path("out", "vr-%d.png" % n) for n in (7, 8, 9)])

    def test_progress_on_a_terminal_unless_quiet(self):
        self.make_frames([("%d.png" % n, (128, 64)) for n in (1, 2, 3)])
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                leader, follower = os.openpty()
                try:
                    args = [self.path("frames"), "-o", self.path("out%d" % quiet)] + (["--quiet"] if quiet else [])
                    status, _, _ = convert(*args, stderr_fd=follower)
                    os.close(follower)
                    follower = None
                    shown = b""
                    try:
                        while chunk := os.read(leader, 4096):
                            shown += chunk
                    except OSError:
                        pass  # the terminal's other end is closed
                finally:
                    os.close(leader)
                    if follower is not None:
                        os.close(follower)
                self.assertEqual(status, 0)
                if quiet:
                    self.assertEqual(shown, b"")
                else:
                    self.assertIn(b"\r", shown)
                    self.assertIn(b"frame 3 of 3", shown)
                    self.assertIn(b"frames/s", shown)


class Mesh(Workdir):
    def test_the_mesh_is_written_through_the_filters_property_sheet(self):
        mesh, out = self.path("unsquish.obj"), self.path("out.png")
        status, stdout, stderr = convert("--detail", "4", ARGS.sample, "-o", out, "--export-mesh", mesh)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout.splitlines(), [mesh, out])
        with open(mesh) as f:
            text = f.read()
        self.assertTrue(text.startswith("g "))
        self.assertGreater(sum(1 for line in text.splitlines() if line.startswith("v ")), 0)
        self.assertGreater(sum(1 for line in text.splitlines() if line.startswith("f ")), 0)

    def test_the_mesh_describes_the_eye_drawn_in_its_half(self):
        # 960 x 540 at detail 4: output 656 x 368, each eye 328 wide with a core of half the
        # source's core width (480 / 2 = 240) by 270, centred: borders 44 and 49.
        source, mesh = self.path("uhd-shaped.png"), self.path("unsquish.obj")
        generate(source, 960, 540)
        status, _, stderr = convert("--detail", "4", source, "--export-mesh", mesh)
        self.assertEqual(status, 0, stderr)
        with open(mesh) as f:
            vts = [tuple(float(n) for n in line.split()[1:]) for line in f if line.startswith("vt ")]
        self.assertEqual(len(vts), 54)
        xs, ys = sorted({x for x, _ in vts}), sorted({y for _, y in vts})
        for got, want in zip(xs, (0, 44 / 656, (44 + 240) / 656, 328 / 656)):
            self.assertAlmostEqual(got, want, places=6)
        for got, want in zip(ys, (0, 49 / 368, (49 + 270) / 368, 1)):
            self.assertAlmostEqual(got, want, places=6)
        self.assertEqual((len(xs), len(ys)), (4, 4))

    def test_mesh_alone_and_an_unwritable_mesh_path(self):
        mesh = self.path("only.obj")
        status, stdout, stderr = convert(ARGS.sample, "--export-mesh", self.path("only"))  # .obj is added
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, mesh + "\n")
        self.assertTrue(os.path.isfile(mesh))
        self.assertEqual(sorted(os.listdir(self.dir)), ["only.obj"])  # no picture asked for, none written

        status, _, stderr = convert(ARGS.sample, "--export-mesh", self.path("nowhere", "m.obj"))
        self.assertEqual(status, 4)
        self.assertIn("cannot write", stderr)

        # A failure of the filter's own write, reported through its log line.
        status, _, stderr = convert(ARGS.sample, "--export-mesh", self.path("big.obj"), limit_file_size=256)
        self.assertEqual(status, 4, stderr)
        self.assertIn("cannot write the mesh %s: File too large" % self.path("big.obj"), stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["only.obj"])


class Hostile(Workdir):
    """Careless and hostile use, one table: each case runs in a directory of fixtures and must end
    with its status and message, and leave every file as it was but those it names (so: input
    untouched, no output, no temporary, no new directory, modes kept)."""

    def snapshot(self):
        files = {}
        for root, dirs, names in os.walk(self.dir):
            for name in dirs + names:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, self.dir)
                st = os.lstat(path)
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        files[rel] = (stat.S_IMODE(st.st_mode), hashlib.sha256(f.read()).hexdigest())
                else:
                    files[rel] = (st.st_mode, os.readlink(path) if stat.S_ISLNK(st.st_mode) else None)
        return files

    def make_fixtures(self):
        shutil.copy(ARGS.sample, self.path("in.png"))
        shutil.copy(ARGS.sample, self.path("100%.png"))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", ARGS.sample, "-q:v", "3", self.path("good.jpg")],
                       check=True)
        with open(self.path("good.jpg"), "rb") as f:
            jpeg = f.read()
        with open(self.path("truncated.jpg"), "wb") as f:
            f.write(jpeg[:len(jpeg) * 2 // 3])
        # A PNG whose header declares 20000 x 100 pixels, in 80 bytes.
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        with open(self.path("huge.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 100, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(b"\0" * 100)) + chunk(b"IEND", b""))
        os.mkfifo(self.path("fifo.png"))
        os.mkfifo(self.path("fifo.json"))
        os.symlink("/dev/null", self.path("device.obj"))
        os.makedirs(self.path("settings-dir"))
        for name, mode in (("kept.png", 0o640), ("read-only.png", 0o444), ("read-only.obj", 0o444)):
            shutil.copy(ARGS.sample, self.path(name))
            os.chmod(self.path(name), mode)
        os.makedirs(self.path("seq"))
        for n in (1, 2, 5):
            shutil.copy(ARGS.sample, self.path("seq", "%04d.png" % n))
        for name, text in (("fov.json", '{"left_fov_degrees": 10000}'), ("array.json", "[1, 2]"),
                           ("string.json", '{"left_circle_diameter": "big"}'),
                           ("syntax.json", '{"detail": "2",\n "vformat": erp}'),
                           ("entry.json", '{"id": "lensfold", "settings": {"detail": 4}}'),
                           ("huge.json", '{"detail": "1", "x": "' + "y" * (2 << 20) + '"}')):
            with open(self.path(name), "w") as f:
                f.write(text)

    def test_each_case_ends_with_its_status_message_and_files(self):
        self.make_fixtures()
        p = self.path
        no_xvfb = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        no_xvfb["PATH"] = self.dir  # nothing to run there: Xvfb is "not installed"
        with_display = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                                    "with-display")
        cases = [  # name, arguments, status, words of the message, files the run may add or change
            # --export-mesh follows the rules of -o.
            ("mesh onto the input", [p("in.png"), "--export-mesh", p("in.png")], 2, ["would overwrite an input"],
             {}),
            ("mesh onto the picture output", [p("in.png"), "-o", p("out.png"), "--export-mesh", p("out.png")], 2,
             ["both be written"], {}),
            ("mesh onto a device", [p("in.png"), "--export-mesh", p("device.obj")], 2, ["not a regular file"], {}),
            ("mesh onto a read-only file", [p("in.png"), "--export-mesh", p("read-only.obj")], 4,
             ["read-only", "--force"], {}),
            ("mesh onto a read-only file, forced", ["--force", p("in.png"), "--export-mesh", p("read-only.obj")],
             0, [], {"read-only.obj": 0o444}),
            # Settings sources that are no regular file, or are far too large, are read by us.
            ("settings naming a directory", ["--settings", p("settings-dir"), p("in.png"), "-o", p("out.png")], 2,
             ["settings-dir is a directory"], {}),
            ("settings naming a FIFO", ["--settings", p("fifo.json"), p("in.png"), "-o", p("out.png")], 2,
             ["not a regular file"], {}),
            ("settings naming a device", ["--settings", "/dev/zero", p("in.png"), "-o", p("out.png")], 2,
             ["not a regular file"], {}),
            ("settings file too large", ["--settings", p("huge.json"), p("in.png"), "-o", p("out.png")], 2,
             ["too large"], {}),
            # One validation for files and options.
            ("settings file out of range", ["--settings", p("fov.json"), p("in.png"), "-o", p("out.png")], 2,
             ['"left_fov_degrees": 10000 is outside 90 to 260'], {}),
            ("settings file an array", ["--settings", p("array.json"), p("in.png"), "-o", p("out.png")], 2,
             ["holds an array, not a JSON object"], {}),
            ("settings file, string for a number", ["--settings", p("string.json"), p("in.png"), "-o", p("out.png")],
             2, ['"left_circle_diameter": "big" is not a number'], {}),
            ("settings file, number for a list", ["--settings", p("entry.json"), p("in.png"), "-o", p("out.png")],
             2, ['"detail": 4 is not one of'], {}),
            ("settings file, syntax error", ["--settings", p("syntax.json"), p("in.png"), "-o", p("out.png")], 2,
             ["not valid JSON", "line 2, column"], {}),
            # Inputs: no FIFO, no damage passed off as success, sizes from the header.
            ("FIFO as input", [p("fifo.png"), "-o", p("out.png")], 3, ["not a regular file"], {}),
            ("truncated JPEG", [p("truncated.jpg"), "-o", p("out.png")], 3, ["is damaged", "--allow-damaged"], {}),
            ("truncated JPEG, allowed", ["--allow-damaged", p("truncated.jpg"), "-o", p("out.png")], 0,
             ["warning", "is damaged"], {"out.png": None}),
            ("whole JPEG", [p("good.jpg"), "-o", p("out.png")], 0, [], {"out.png": None}),
            ("picture larger than the renderer", [p("huge.png"), "-o", p("out.png")], 3,
             ["20000 x 100", "16384 pixels"], {}),
            # Names and leftovers.
            ("still named with a %", [p("100%.png"), "-o", p("out%.png")], 0, [], {"out%.png": None}),
            ("failing run into a new directory", [p("truncated.jpg"), "-o", p("new-dir") + "/"], 3, ["is damaged"],
             {}),
            ("replaced output keeps its mode", [p("in.png"), "-o", p("kept.png")], 0, [], {"kept.png": 0o640}),
            ("read-only output", [p("in.png"), "-o", p("read-only.png")], 4, ["read-only", "--force"], {}),
            ("read-only output, forced", ["--force", p("in.png"), "-o", p("read-only.png")], 0, [],
             {"read-only.png": 0o444}),
            ("sequence with a gap", ["--quiet", p("seq", "%04d.png"), "-o", p("seq-out") + "/"], 0,
             ["frames 3 to 4 are missing"],
             {"seq-out": None, "seq-out/0001.png": None, "seq-out/0002.png": None, "seq-out/0005.png": None}),
            ("sequence with a gap, strict", ["--strict", p("seq", "%04d.png"), "-o", p("seq-out") + "/"], 3,
             ["frames 3 to 4 are missing"], {}),
            ("no Xvfb", [with_display, ARGS.converter, p("in.png"), "-o", p("out.png")], 5,
             ["Xvfb is not installed", "apt-get install xvfb"], {}),
        ]
        for name, args, status, words, changes in cases:
            with self.subTest(name):
                before = self.snapshot()
                if args[0] == with_display:
                    p_ = subprocess.run(["/bin/bash", *args], env=no_xvfb, capture_output=True, timeout=60)
                    got, stderr = p_.returncode, p_.stderr.decode()
                else:
                    got, _, stderr = convert(*args)
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                after = self.snapshot()
                for rel, mode in changes.items():
                    self.assertIn(rel, after, "%s was not written" % rel)
                    if mode is not None:
                        self.assertEqual(after[rel][0], mode, "the mode of %s" % rel)
                expected = {k: v for k, v in after.items() if k in changes}
                expected.update({k: v for k, v in before.items() if k not in changes})
                self.assertEqual(after, expected, "files changed that should not have")
                # Undo what a case wrote, so that the next one starts from the fixtures.
                for rel in sorted(changes, reverse=True):
                    full = self.path(rel)
                    if rel not in before:
                        (os.rmdir if os.path.isdir(full) else os.remove)(full)
                for rel in changes:
                    if rel in before:
                        shutil.copy(ARGS.sample, self.path(rel))
                        os.chmod(self.path(rel), before[rel][0])

    def test_a_signal_stops_a_large_still_at_once(self):
        # The largest picture: decoding, rendering and encoding take well over ten seconds.
        big = self.path("big.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", ARGS.sample, "-vf", "scale=16384:8192:flags=neighbor",
                        big], check=True)
        for signum, delay, status, word in ((signal.SIGINT, 1.5, 130, "interrupted"),
                                             (signal.SIGTERM, 4.0, 143, "terminated")):
            with self.subTest(signal=signum, delay=delay):
                before = self.snapshot()
                proc = subprocess.Popen([ARGS.converter, big, "-o", self.path("big-out.png")],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(delay)
                self.assertIsNone(proc.poll(), "the conversion ended before the signal")
                proc.send_signal(signum)
                sent = time.monotonic()
                _, stderr = proc.communicate(timeout=30)
                self.assertLess(time.monotonic() - sent, 1.5, "took too long to stop")
                self.assertEqual(proc.returncode, status, stderr)
                self.assertIn(word, stderr.decode())
                self.assertEqual(self.snapshot(), before, "a file was left")


GROUPS = {"sizes": Sizes, "pixels": Pixels, "errors": Errors, "settings": Settings, "sequence": Sequence,
          "mesh": Mesh, "hostile": Hostile}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--converter", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    ARGS = parser.parse_args()
    suite = unittest.TestLoader().loadTestsFromTestCase(GROUPS[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
