#!/usr/bin/env python3
"""lensfold-convert from the outside: output sizes against the size rule, output pixels against
the lens geometry (computed here, independently of the filter), error statuses and messages with
no output left behind, settings files, sequences and the mesh export.

Video files go through the same converter: round trips of clips made here with the ffmpeg
program (frames, timestamps, audio, VR180 metadata, colour), read back with ffprobe.

Metadata injection copies clips made here with the ffmpeg program, compared stream hash for
stream hash, tag for tag and chapter for chapter with their originals.

The eye alignment (--align-eyes) measures stereo pictures of a scene with depth drawn by the
reference model with a known turn between the lenses, and clips made of them.

Usage: test-convert.py --converter EXE --generator EXE --stereo-picture EXE --sample PNG GROUP
       test-convert.py --list   (the groups, one a line: GROUPS below; ctest runs each on its own)"""

import argparse
import hashlib
import json
import math
import os
import re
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
import mesh_reader  # noqa: E402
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


def convert_on_terminal(*args):
    """Runs the converter with its stderr on a terminal; returns (exit status, what it showed)."""
    leader, follower = os.openpty()
    try:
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
    return status, shown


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

    def snapshot(self):
        """Every file and directory below the work directory: mode and content hash."""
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

    def write_json(self, name, value):
        with open(self.path(name), "w") as f:
            json.dump(value, f)
        return self.path(name)


class Sizes(Workdir):
    def test_output_size_follows_the_detail_level_and_layout(self):
        cases = [  # options, base size the level applies to
            ([], (1024, 512), 1),
            (["--detail", "4"], (1024, 512), 4),
            (["--detail", "6"], (1024, 512), 6),
            (["--detail", "2"], (1024, 512), 2),
            (["--sformat", "mono"], (512, 512), 1),  # one fisheye eye is square
            (["--sformat", "mono", "--detail", "4"], (512, 512), 4),
            (["--output-size", "square", "--eye-height", "384"], (768, 384), 1),  # square eyes, side by side
            (["--output-size", "square", "--eye-height", "384", "--detail", "4"], (768, 384), 4),
            (["--output-size", "square", "--eye-height", "384", "--sformat", "mono"], (384, 384), 1),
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
            ("missing output directory", [ARGS.sample, "-o", self.path("nowhere", "x.png")], None, 4,
             "cannot write %s: the directory %s does not exist" % (self.path("nowhere", "x.png"), self.path("nowhere"))),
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
            ("eye height without square eyes", [ARGS.sample, "-o", out, "--eye-height", "1920"], None, 2,
             '--eye-height sets the height of square eyes, but the output size is "input": add --output-size square'),
            ("not png output", [ARGS.sample, "-o", os.path.join(out_dir, "x.jpg")], None, 2, "must be a .png file"),
            ("sequence into one file", [self.path("in"), "-o", out], None, 2, "a sequence needs an output directory"),
            ("two inputs", [ARGS.sample, ARGS.sample, "-o", out], None, 2, "only one input"),
            # A second value of a single-valued option would silently replace the first.
            ("two outputs", [ARGS.sample, "-o", out, "--output", os.path.join(out_dir, "other.png")], None, 2,
             'only one --output may be given ("' + out + '" and'),
            ("two codecs", [ARGS.sample, "-o", out, "--codec", "hevc", "--codec=h264"], None, 2,
             'only one --codec may be given ("hevc" and "h264")'),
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


    def test_printed_settings_are_a_settings_file_the_converter_takes(self):
        # Unset formats print as the ones the filter takes, so the file gives the same picture.
        reference = self.path("reference.png")
        self.assertEqual(convert(ARGS.sample, "-o", reference)[0], 0)
        for options in ([], ["--sformat", "mono", "--lenses-swapped"], ["--output-size", "square", "--eye-height", "512"]):
            with self.subTest(options=options):
                status, printed, stderr = convert("--print-settings", *options)
                self.assertEqual(status, 0, stderr)
                settings = json.loads(printed)
                self.assertEqual(settings["vformat"], "fisheye")
                self.assertEqual(settings["sformat"], "mono" if "mono" in options else "stereo")
                self.assertEqual(settings["lenses_swapped"], "--lenses-swapped" in options)
                path = self.write_json("printed.json", settings)
                status, again, stderr = convert("--settings", path, "--print-settings")
                self.assertEqual((status, stderr), (0, ""))
                self.assertEqual(json.loads(again), settings)
        status, _, stderr = convert("--settings", self.write_json("printed.json", json.loads(
            convert("--print-settings")[1])), ARGS.sample, "-o", self.path("from-file.png"))
        self.assertEqual(status, 0, stderr)
        with open(self.path("from-file.png"), "rb") as a, open(reference, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_each_setting_is_an_option_named_after_its_key_in_the_help(self):
        status, stdout, stderr = convert("--print-settings")
        self.assertEqual(status, 0, stderr)
        settings = json.loads(stdout)
        self.assertEqual(settings["sampling"], "sharp")  # the converter's own default
        status, help_text, _ = convert("--help")
        self.assertEqual(status, 0)
        lines = help_text.split("Filter settings", 1)[1].split("Examples:", 1)[0].splitlines()
        options = [line.split()[0] for line in lines if line.startswith("  --")]
        self.assertEqual(sorted(options), sorted("--" + key.replace("_", "-") for key in settings))
        sampling = " ".join(help_text.split("  --sampling ", 1)[1].split("\n\n", 1)[0].split())
        self.assertIn("(fast|balanced|sharp; default sharp here, the filter's balanced)", sampling)

        # The mesh file is a setting without an option; the sheet's buttons are no settings.
        mixed = self.write_json("mixed.json", {"mesh_export_path": "/tmp/m.obj", "export_mesh": 1})
        status, _, stderr = convert("--settings", mixed, "--print-settings")
        self.assertEqual(status, 0, stderr)
        self.assertNotIn('"mesh_export_path"', stderr)
        self.assertIn('"export_mesh" is no lensfold setting', stderr)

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


    def test_detected_circles_are_named_per_lens_for_swapped_lenses(self):
        # The 16:9 sample moved 40 px right: the left half's circle at x 280 of 1000, the right
        # half's at 760. With the left lens on the right, the left settings are the right half's
        # circle, half a width to the left, and the file says it is meant so.
        plain = self.path("plain.png")
        generate(plain, 960, 540)
        source = self.path("shifted.png")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", plain, "-vf", "pad=1000:540:40:0:black",
                        source], check=True)
        status, stdout, stderr = convert("--lenses-swapped", "true", "--detect-circles", source)
        self.assertEqual(status, 0, stderr)
        self.assertIn("lenses swapped", stderr)
        found = json.loads(stdout)
        self.assertIs(found["lenses_swapped"], True)
        self.assertAlmostEqual(found["left_circle_center_x"] * 1000, 760 - 500, delta=1.5)
        self.assertAlmostEqual(found["right_circle_center_x"] * 1000, 280 + 500, delta=1.5)
        status, stdout, stderr = convert("--settings", self.write_json("circles.json", found), "--print-settings")
        self.assertEqual(status, 0, stderr)
        self.assertIs(json.loads(stdout)["lenses_swapped"], True)
        status, _, stderr = convert("--lenses-swapped=yes", "--print-settings")
        self.assertEqual(status, 2, stderr)
        self.assertIn('--lenses-swapped: "yes" is not one of "true", "false"', stderr)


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
                args = [self.path("frames"), "-o", self.path("out%d" % quiet)] + (["--quiet"] if quiet else [])
                status, shown = convert_on_terminal(*args)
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

        # A failure of the filter's own write, reported by its export procedure.
        status, _, stderr = convert(ARGS.sample, "--export-mesh", self.path("big.obj"), limit_file_size=256)
        self.assertEqual(status, 4, stderr)
        self.assertIn("cannot write the mesh %s: File too large" % self.path("big.obj"), stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["only.obj"])


class Hostile(Workdir):
    """Careless and hostile use, one table: each case runs in a directory of fixtures and must end
    with its status and message, and leave every file as it was but those it names (so: input
    untouched, no output, no temporary, no new directory, modes kept)."""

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


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True, timeout=120)


def ffprobe(path, *args):
    """ffprobe's JSON for path."""
    p = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path], check=True, capture_output=True,
                       timeout=60)
    return json.loads(p.stdout)


def video_stream(path):
    return ffprobe(path, "-show_streams", "-select_streams", "v")["streams"][0]


def frame_times(path):
    frames = ffprobe(path, "-select_streams", "v", "-show_entries", "frame=best_effort_timestamp_time")["frames"]
    return [f["best_effort_timestamp_time"] for f in frames]


def packet_hashes(path, stream):
    packets = ffprobe(path, "-select_streams", stream, "-show_packets", "-show_data_hash", "MD5",
                      "-show_entries", "packet=pts_time,duration_time,data_hash")["packets"]
    return [(p["pts_time"], p["duration_time"], p["data_hash"]) for p in packets]


def raw_frames(path, width, height, *options):
    """The decoded frames of a video or pictures in their own 4:2:0 format (or as options convert),
    one bytes object per frame."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, *options, "-fps_mode", "passthrough",
                        "-f", "rawvideo", "-"],
                       check=True, capture_output=True, timeout=120)
    size = width * height * 3 // 2
    return [p.stdout[i:i + size] for i in range(0, len(p.stdout), size)]


def psnr(a, b):
    error = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return float("inf") if error == 0 else 10 * math.log10(255 ** 2 / error)


def exiftool(path):
    """exiftool's tags of a file by their names, as it prints them."""
    p = subprocess.run(["exiftool", "-a", "-u", path], check=True, capture_output=True, text=True, errors="replace")
    tags = {}
    for line in p.stdout.splitlines():
        name, _, value = line.partition(":")
        tags.setdefault(name.strip(), value.strip())
    return tags


def sample_entry(data, kind):
    """The body of the first sample entry of that kind inside an MP4's stsd box, or None."""
    stsd = data.find(b"stsd")
    if stsd < 4:
        return None
    at = stsd + 12  # the full box's version, flags and entry count
    size = struct.unpack(">I", data[at:at + 4])[0]
    return data[at + 8:at + size] if data[at + 4:at + 8] == kind else None


def mp4_box(data, kind):
    """The payload of the first box of that type (boxes inside sample entries included)."""
    at = data.find(kind)
    if at < 4:
        return None
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at + 4:at - 4 + size]


# A clip of the sample turning, at a variable frame rate (0.1 s, then 0.15 s a frame), with a tone.
VFR = "settb=1/1000,setpts=(N*100+if(gte(N\\,4)\\,(N-3)*50\\,0))/1000/TB"


def make_clip(path, frames, extra=(), size=None, video=("-c:v", "libx264", "-preset", "ultrafast", "-crf", "16"),
              vf="format=yuv420p", audio=True):
    """A clip of frames of the sample, turning, tagged BT.709; with a second of AAC tone. extra
    adds inputs and maps for the muxing step."""
    filters = "rotate=0.05*n:fillcolor=black," + VFR + "," + vf
    if size:
        filters = "scale=%d:%d:flags=neighbor,%s" % (size[0], size[1], filters)
    picture = path + ".video" + os.path.splitext(path)[1]
    ffmpeg("-loop", "1", "-framerate", "10", "-i", ARGS.sample, "-vf", filters, "-fps_mode", "passthrough",
           "-frames:v", str(frames), *video, "-colorspace", "bt709", "-color_primaries", "bt709",
           "-color_trc", "bt709", picture)
    if not audio:
        os.rename(picture, path)
        return
    # Muxed apart: ffmpeg ends every stream of an output when its video frame count is reached.
    ffmpeg("-i", picture, "-f", "lavfi", "-t", "1", "-i", "sine=frequency=440:sample_rate=48000", *extra,
           *(["-map", "0:v", "-map", "1:a"] if not extra else []), "-c:v", "copy", "-c:a", "aac", path)
    os.remove(picture)


FAST = ["--preset", "ultrafast", "--quiet"]


class Video(Workdir):
    def test_a_round_trip_keeps_frames_times_audio_and_carries_vr180_metadata(self):
        clip, out = self.path("clip.mp4"), self.path("clip-vr180.mp4")
        make_clip(clip, 8)
        status, stdout, stderr = convert(clip, "-o", out, *FAST)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, out + "\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["clip-vr180.mp4", "clip.mp4"])

        # One frame out for each frame in, at the same times (a variable rate), same duration.
        times = frame_times(clip)
        self.assertEqual(len(times), 8)
        self.assertEqual(frame_times(out), times)
        vin, vout = video_stream(clip), video_stream(out)
        self.assertEqual(vout["duration"], vin["duration"])
        self.assertEqual((vout["codec_name"], vout["pix_fmt"], vout["width"], vout["height"]),
                         ("h264", "yuv420p", 1024, 512))
        for key in ("color_range", "color_space", "color_primaries", "color_transfer"):
            self.assertEqual(vout[key], vin[key], key)
        self.assertEqual(vout["color_space"], "bt709")

        # The audio, packet for packet.
        self.assertEqual(packet_hashes(out, "a"), packet_hashes(clip, "a"))
        self.assertGreater(len(packet_hashes(clip, "a")), 30)

        # The boxes as written: st3d left-right, sv3d > proj > equi cropped to the front half,
        # and the index at the front (fast start).
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(mp4_box(data, b"st3d"), b"\0\0\0\0\x02")
        self.assertIsNotNone(mp4_box(data, b"sv3d"))
        self.assertIsNotNone(mp4_box(data, b"prhd"))
        equi = mp4_box(data, b"equi")
        self.assertEqual(struct.unpack(">4x4I", equi), (0, 0, 0x40000000, 0x40000000))  # top bottom left right
        self.assertLess(data.find(b"moov"), data.find(b"mdat"))
        side = {d["side_data_type"]: d for d in vout["side_data_list"]}
        self.assertEqual(side["Stereo 3D"]["type"], "side by side")
        self.assertEqual(side["Spherical Mapping"]["projection"], "tiled equirectangular")
        print("\nffprobe side data: %s" % json.dumps(vout["side_data_list"]))

        # Each frame as the still conversion of the same input frame makes it, in 4:2:0.
        os.makedirs(self.path("frames"))
        ffmpeg("-i", clip, "-vf", "scale=in_color_matrix=bt709:in_range=tv,format=rgb24", "-fps_mode", "passthrough",
               self.path("frames", "%02d.png"))
        status, _, stderr = convert(self.path("frames"), "-o", self.path("stills") + "/", "--quiet")
        self.assertEqual(status, 0, stderr)
        stills = raw_frames(self.path("stills", "%02d.png"), 1024, 512, "-vf",
                            "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p")
        frames = raw_frames(out, 1024, 512)
        self.assertEqual(len(frames), 8)
        figures = [psnr(a, b) for a, b in zip(frames, stills)]
        print("PSNR of each output frame against the still conversion (dB): %s" %
              " ".join("%.1f" % x for x in figures))
        self.assertGreater(min(figures), 38)

    def test_layouts_and_containers_carry_their_metadata_and_streams(self):
        clip = self.path("clip.mkv")
        with open(self.path("subs.srt"), "w") as f:
            f.write("1\n00:00:00,000 --> 00:00:00,500\nhello\n")
        make_clip(clip, 4, extra=["-i", self.path("subs.srt"), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:s", "srt"])
        cases = [  # options, output, stereo mode, spherical, streams kept, notice
            ([], "stereo.mkv", "side by side", True, ["video", "audio", "subtitle"], None),
            (["--sformat", "mono"], "mono.mp4", "2D", True, ["video", "audio"], "stream 2 (subtitle, subrip)"),
            (["--vformat", "2D"], "flat.mp4", None, False, ["video", "audio"], "left out"),
        ]
        for options, name, stereo, spherical, streams, notice in cases:
            with self.subTest(name):
                out = self.path(name)
                status, _, stderr = convert(clip, "-o", out, *options, *FAST)
                self.assertEqual(status, 0, stderr)
                if notice:
                    self.assertIn(notice, stderr)
                probe = ffprobe(out, "-show_streams")["streams"]
                self.assertEqual([s["codec_type"] for s in probe], streams)
                kinds = [d["side_data_type"] for d in probe[0].get("side_data_list", [])]
                self.assertEqual([d["type"] for d in probe[0].get("side_data_list", [])
                                  if d["side_data_type"] == "Stereo 3D"], [stereo] if stereo else [])
                self.assertEqual("Spherical Mapping" in kinds, spherical)
                if spherical:
                    mapping = [d for d in probe[0]["side_data_list"] if d["side_data_type"] == "Spherical Mapping"][0]
                    self.assertEqual(mapping["projection"], "tiled equirectangular")
                    self.assertEqual((mapping["bound_top"], mapping["bound_bottom"]), (0, 0))
                    # In pixels of the full sphere's width: a quarter of it on each side.
                    full = probe[0]["width"] * 2
                    self.assertLessEqual(abs(mapping["bound_left"] - full // 4), 1)
                    self.assertLessEqual(abs(mapping["bound_right"] - full // 4), 1)
                self.assertEqual(len(frame_times(out)), 4)

    def test_10_bit_hevc_stays_10_bit_in_hevc_and_is_reduced_for_h264(self):
        clip = self.path("clip10.mp4")
        make_clip(clip, 4, vf="format=yuv420p10le", audio=False,
                  video=("-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"))
        self.assertEqual(video_stream(clip)["pix_fmt"], "yuv420p10le")
        cases = [  # options, codec, profile, pixel format, notice
            (["--codec", "hevc"], "hevc", "Main 10", "yuv420p10le", None),
            ([], "h264", None, "yuv420p", "reduced to 8 bits"),
        ]
        for options, codec, profile, pix_fmt, notice in cases:
            with self.subTest(codec):
                out = self.path(codec + ".mp4")
                status, _, stderr = convert(clip, "-o", out, *options, *FAST)
                self.assertEqual(status, 0, stderr)
                v = video_stream(out)
                self.assertEqual((v["codec_name"], v["pix_fmt"]), (codec, pix_fmt))
                if profile:
                    self.assertEqual(v["profile"], profile)
                    self.assertEqual(v["codec_tag_string"], "hvc1")
                if notice:
                    self.assertIn(notice, stderr)
                else:
                    self.assertNotIn("notice", stderr)
                self.assertEqual(frame_times(out), frame_times(clip))

    def test_av1_carries_the_metadata_into_mp4_matroska_and_webm_and_keeps_10_bits(self):
        clip = self.path("clip10.mkv")
        make_clip(clip, 4, vf="format=yuv420p10le",
                  video=("-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"))
        cases = [  # options, output, stereo mode, exiftool's stereo tag, streams
            ([], "av1.mp4", "side by side", ("Stereoscopic 3D", "Stereoscopic Left-Right"), ["video", "audio"]),
            (["--sformat", "mono"], "av1-mono.mkv", "2D", ("Stereo 3D Mode", "0"), ["video", "audio"]),
            (["--audio", "none"], "av1.webm", "side by side", ("Stereo 3D Mode", "1"), ["video"]),
        ]
        for options, name, stereo, (tag, value), streams in cases:
            with self.subTest(name):
                out = self.path(name)
                status, _, stderr = convert(clip, "-o", out, "--codec", "av1", *options, *FAST)
                self.assertEqual(status, 0, stderr)
                self.assertNotIn("Svt", stderr)  # the encoder's own log stays quiet
                probe = ffprobe(out, "-show_streams", "-show_format")
                v = probe["streams"][0]
                self.assertEqual([s["codec_type"] for s in probe["streams"]], streams)
                self.assertEqual((v["codec_name"], v["pix_fmt"]), ("av1", "yuv420p10le"))
                side = {d["side_data_type"]: d for d in v.get("side_data_list", [])}
                self.assertEqual(side["Stereo 3D"]["type"], stereo)
                self.assertEqual(side["Spherical Mapping"]["projection"], "tiled equirectangular")
                self.assertLessEqual(abs(side["Spherical Mapping"]["bound_left"] - v["width"] // 2), 1)
                self.assertEqual(len(frame_times(out)), 4)
                tags = exiftool(out)
                self.assertEqual(tags.get(tag), value, tags)
                if name.endswith(".mp4"):
                    # The boxes inside the av01 sample entry, where readers look for them.
                    self.assertEqual(v["codec_tag_string"], "av01")
                    with open(out, "rb") as f:
                        data = f.read()
                    entry = sample_entry(data, b"av01")
                    self.assertIsNotNone(entry)
                    for box in (b"av1C", b"st3d", b"sv3d"):
                        self.assertIn(box, entry)
                    self.assertEqual(tags.get("Projection Bounds Left"), "0.25")
                    self.assertEqual(tags.get("Metadata Source"), "lensfold")
                if name.endswith(".webm"):
                    self.assertEqual(probe["format"]["format_name"], "matroska,webm")
                    self.assertEqual(tags.get("Doc Type"), "webm")

        # A detail level's mesh projection goes into WebM as into Matroska (ProjectionType 3).
        out = self.path("detail4.webm")
        status, _, stderr = convert(clip, "-o", out, "--codec", "av1", "--detail", "4", "--audio", "none", *FAST)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(mesh_reader.mkv_projection(out)[:2], (1, 3))

        # WebM holds Opus and Vorbis audio only: the clip's AAC is refused, naming its codec.
        status, _, stderr = convert(clip, "-o", self.path("aac.webm"), "--codec", "av1", *FAST)
        self.assertEqual(status, 2)
        self.assertIn("cannot go into a WebM file, which holds Opus and Vorbis audio only, not aac", stderr)
        self.assertFalse(any(n.startswith(("aac.webm", ".aac.webm")) for n in os.listdir(self.dir)))

    def test_progress_on_a_terminal_and_signals_leave_no_file(self):
        clip = self.path("clip.mp4")
        make_clip(clip, 40, audio=False)
        # Progress: frame N of M, rate, elapsed and remaining time.
        status, shown = convert_on_terminal(clip, "-o", self.path("shown.mp4"), "--preset", "ultrafast")
        self.assertEqual(status, 0)
        for word in (b"frame 40 of 40", b"frames/s", b"elapsed", b"remaining"):
            self.assertIn(word, shown)
        os.remove(self.path("shown.mp4"))

        # Into a log, lines of their own, the last at the end; none with --quiet. A larger clip
        # through libobs makes the run outlast the log's quiet first second (a preset without
        # look-ahead: the encoder takes each frame as the filter gives it).
        large = self.path("large.mp4")
        make_clip(large, 60, audio=False, size=(1920, 960))
        for quiet in (False, True):
            with self.subTest(log=True, quiet=quiet):
                status, _, stderr = convert(large, "-o", self.path("logged.mp4"), "--engine", "obs",
                                            "--preset", "ultrafast",
                                            *(["--quiet"] if quiet else []))
                self.assertEqual(status, 0, stderr)
                lines = [line for line in stderr.splitlines() if " frames/s" in line]
                self.assertNotIn("\r", stderr)
                if quiet:
                    self.assertEqual(lines, [])
                    continue
                self.assertRegex(lines[-1], r"^lensfold-convert: frame 60 of 60 \(100%\), [0-9.]+ frames/s, "
                                            r"elapsed [0-9:]+ \((cpu|obs) engine\), remaining 0:00$")
                percents = [int(re.search(r"\((\d+)%\)", line).group(1)) for line in lines]
                self.assertEqual(percents, sorted(set(percents)))
                self.assertTrue(all(p % 10 == 0 for p in percents), percents)  # 60 frames: tenths are whole

        # A slow preset keeps the conversion going long enough to be stopped in the middle; an
        # output of that name is left as it was.
        with open(self.path("kept.mp4"), "wb") as f:
            f.write(b"an older output")
        for signum, status, word in ((signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")):
            with self.subTest(signal=signum):
                before = self.snapshot()
                proc = subprocess.Popen([ARGS.converter, clip, "-o", self.path("kept.mp4"), "--preset", "veryslow"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 20
                # Stopped once its temporary exists: the video is then being written.
                while not any(n.startswith(".kept.mp4.") for n in os.listdir(self.dir)):
                    self.assertIsNone(proc.poll(), "the conversion ended before the signal")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                time.sleep(0.3)
                self.assertIsNone(proc.poll(), "the conversion ended before the signal")
                proc.send_signal(signum)
                _, stderr = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, stderr)
                self.assertIn(word, stderr.decode())
                self.assertEqual(self.snapshot(), before, "a file was left or changed")


def yuv_from_rgb(rgb, full):
    """BT.709 code values of an RGB colour, limited or full range."""
    r, g, b = (c / 255 for c in rgb)
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    u, v = (b - y) / 1.8556, (r - y) / 1.5748
    codes = (255 * y, 128 + 255 * u, 128 + 255 * v) if full else (16 + 219 * y, 128 + 224 * u, 128 + 224 * v)
    return tuple(min(255, max(0, round(c))) for c in codes)


class VideoColour(Workdir):
    def test_grey_ramp_and_saturated_patches_come_back_within_2_code_values(self):
        # 64 x 64 patches of exact code values in a 1024 x 512 ERP pair, which the filter keeps
        # pixel for pixel: a grey ramp over two rows, then saturated and skin-like colours.
        width, height, side = 1024, 512, 64
        columns = width // side
        colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255),
                   (192, 48, 32), (32, 160, 64), (40, 60, 200), (230, 180, 150), (120, 80, 60), (250, 250, 250),
                   (5, 5, 5), (128, 0, 0), (0, 128, 0), (0, 0, 128)]
        for full in (False, True):
            with self.subTest(full_range=full):
                low, high = (0, 255) if full else (16, 235)
                patches = [(low + (high - low) * i // (2 * columns - 1), 128, 128) for i in range(2 * columns)]
                patches += [yuv_from_rgb(c, full) for c in colours] * 6
                planes = [bytearray(width * height), bytearray(width * height // 4), bytearray(width * height // 4)]
                for i, (y, u, v) in enumerate(patches):
                    px, py = i % columns * side, i // columns * side
                    for row in range(side):
                        planes[0][(py + row) * width + px:(py + row) * width + px + side] = bytes([y]) * side
                    for row in range(side // 2):
                        at = (py // 2 + row) * (width // 2) + px // 2
                        planes[1][at:at + side // 2] = bytes([u]) * (side // 2)
                        planes[2][at:at + side // 2] = bytes([v]) * (side // 2)
                raw = self.path("patches.yuv")
                with open(raw, "wb") as f:
                    f.write(b"".join(planes) * 3)
                fmt = "yuvj420p" if full else "yuv420p"
                clip, out = self.path("patches.mp4"), self.path("patches-vr180.mp4")
                ffmpeg("-f", "rawvideo", "-pix_fmt", fmt, "-s", "%dx%d" % (width, height), "-r", "10", "-i", raw,
                       "-c:v", "libx264", "-qp", "0", "-preset", "ultrafast", "-pix_fmt", fmt,
                       "-color_range", "pc" if full else "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
                       "-color_trc", "bt709", clip)
                status, _, stderr = convert(clip, "-o", out, "--vformat", "erp", "--crf", "0", *FAST)
                self.assertEqual(status, 0, stderr)
                v = video_stream(out)
                self.assertEqual((v["color_range"], v["color_space"]), ("pc" if full else "tv", "bt709"))
                decoded = raw_frames(out, width, height)
                self.assertEqual(len(decoded), 3)
                got = decoded[1]
                worst = 0
                for i, expected in enumerate(patches):
                    px, py = i % columns * side, i // columns * side
                    # The middle of each patch, away from the chroma filters' reach.
                    cy, cx = py + side // 2, px + side // 2
                    values = (got[cy * width + cx],
                              got[width * height + (cy // 2) * (width // 2) + cx // 2],
                              got[width * height * 5 // 4 + (cy // 2) * (width // 2) + cx // 2])
                    error = max(abs(a - b) for a, b in zip(values, expected))
                    worst = max(worst, error)
                    self.assertLessEqual(error, 2, "patch %d: %s for %s" % (i, values, expected))
                print("\n%s range: largest error %d code values over %d patches" %
                      ("full" if full else "limited", worst, len(patches)))


class VideoErrors(Workdir):
    def test_each_failure_has_its_status_and_message_and_leaves_files_as_they_were(self):
        p = self.path
        clip = p("clip.mp4")
        make_clip(clip, 6)
        ffmpeg("-i", clip, "-c", "copy", "-movflags", "+faststart", p("front.mp4"))
        with open(clip, "rb") as f:
            data = f.read()
        with open(p("front.mp4"), "rb") as f:
            front = f.read()
        with open(p("no-index.mp4"), "wb") as f:
            f.write(data[:len(data) // 2])  # the index is at the end: cut off
        with open(p("cut.mp4"), "wb") as f:
            f.write(front[:len(front) * 2 // 3])  # the index at the front, frames cut off
        stsd = data.index(b"stsd")
        tag = data.index(b"avc1", stsd)
        with open(p("unknown-codec.mp4"), "wb") as f:
            f.write(data[:tag] + b"zzzz" + data[tag + 4:])
        with open(p("text.mp4"), "w") as f:
            f.write("not a video\n")
        ffmpeg("-f", "lavfi", "-t", "0.5", "-i", "sine", "-c:a", "aac", p("audio-only.mp4"))
        make_clip(p("wide.mp4"), 1, size=(5120, 2560), audio=False)
        make_clip(p("huge.mkv"), 1, size=(10240, 5120), audio=False,
                  video=("-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"))
        with open(p("kept.mp4"), "wb") as f:
            f.write(b"an older output")
        with open(p("a-file"), "w") as f:
            f.write("in the way")
        os.makedirs(p("frames"))
        shutil.copy(ARGS.sample, p("frames", "1.png"))

        out = p("kept.mp4")  # an existing output: every failing case must leave it as it was
        cases = [  # name, arguments, status, words in the message, file size limit
            ("not a video", [p("text.mp4"), "-o", out], 3, ["cannot read", "as a video"], None),
            ("index cut off", [p("no-index.mp4"), "-o", out], 3, ["cannot read", "as a video"], None),
            ("frames cut off", [p("cut.mp4"), "-o", out], 3, ["truncated"], None),
            ("no video stream", [p("audio-only.mp4"), "-o", out], 3, ["holds no video stream"], None),
            ("unknown codec", [p("unknown-codec.mp4"), "-o", out], 3, ["video codec", "zzzz"], None),
            ("too wide for H.264", [p("wide.mp4"), "-o", out], 2,
             ["at most 4096", "5120 x 2560", "--codec hevc fits"], None),
            ("too wide for HEVC", [p("huge.mkv"), "-o", out, "--codec", "hevc"], 2,
             ["at most 8192", "--detail 3 (7680 x 3840) fits"], None),
            ("unwritable output", [clip, "-o", p("a-file", "out.mp4")], 4, ["cannot write"], None),
            ("full disk", [clip, "-o", out], 4, ["File too large"], 60000),
            ("a .mov output", [clip, "-o", p("out.mov")], 2, [".mp4, .mkv or .webm"], None),
            ("a video to a picture", [clip, "-o", p("out.png")], 2, ["is a video", ".mp4, .mkv or .webm"], None),
            ("H.264 into WebM", [clip, "-o", p("out.webm")], 2,
             ["WebM holds VP8, VP9 and AV1 video only, not H.264: give --codec av1, or write .mp4 or .mkv"], None),
            ("a crf above x264's", [clip, "-o", p("out.mp4"), "--crf", "55"], 2,
             ["--crf: 55 is above 51, the most h264 takes (av1 takes up to 63)"], None),
            ("a sequence to a video", [p("frames"), "-o", out], 2, ["one video file"], None),
            ("bad encoder options", [clip, "-o", out, "--crf", "20", "--bitrate", "8M"], 2,
             ["alternatives"], None),
            ("unknown preset", [clip, "-o", out, "--preset", "quick"], 2, ["ultrafast"], None),
        ]
        for name, args, status, words, limit in cases:
            with self.subTest(name):
                before = self.snapshot()
                got, stdout, stderr = convert(*args, *FAST, limit_file_size=limit)
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(self.snapshot(), before, "files changed")


def make_recording(path, seconds=1, rate=10, subtitles=None):
    """A tiny recording as a camera or OBS Studio leaves it: H.264 video with B-frames (packets out of
    presentation order), AAC audio with a language
    and a disposition, a title and two chapters; subtitles (an .srt file) add a third stream."""
    chapters = path + ".chapters"
    with open(chapters, "w") as f:
        f.write(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=400\ntitle=First\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=400\nEND=%d\ntitle=Second\n" % (seconds * 1000))
    extra = ["-i", subtitles, "-map", "3:s", "-c:s", "srt"] if subtitles else []
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=128x64:rate=%d" % rate, "-f", "lavfi",
           "-i", "sine=frequency=440:sample_rate=48000", "-i", chapters, *extra[:2], "-t", str(seconds),
           "-map", "0:v", "-map", "1:a", *extra[2:], "-map_chapters", "2", "-c:v", "libx264", "-preset", "veryfast",
           "-bf", "2", "-c:a", "aac", "-metadata", "title=A recording", "-metadata:s:a", "language=fra",
           "-disposition:v", "default", "-disposition:a", "default", path)
    os.remove(chapters)


def stream_hashes(path):
    """One hash per video and audio stream, over its packets' data."""
    p = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v", "-map", "0:a", "-c", "copy",
                        "-f", "streamhash", "-"], check=True, capture_output=True, timeout=60)
    return p.stdout.decode().split()


def described(path):
    """What a copy must keep: per stream its type, codec, packet count, tags and dispositions (the
    muxer's own bookkeeping tags left aside), and the title and chapters."""
    probe = ffprobe(path, "-show_streams", "-show_chapters", "-show_format", "-count_packets")
    own = {"handler_name", "vendor_id", "encoder", "duration"}
    # MP4 names an untagged language "und"; Matroska leaves it out.
    streams = [(s["codec_type"], s["codec_name"], s["nb_read_packets"],
                {k.lower(): v for k, v in s.get("tags", {}).items() if k.lower() not in own and v != "und"},
                {k: v for k, v in s["disposition"].items() if v})
               for s in probe["streams"] if s["codec_type"] in ("video", "audio")]
    chapters = [(c["start_time"], c["end_time"], c["tags"]["title"]) for c in probe["chapters"]]
    return streams, chapters, probe["format"]["tags"].get("title")


def spherical_side_data(path):
    return {d["side_data_type"]: d for d in video_stream(path).get("side_data_list", [])}


def inject(*args, **kwargs):
    return convert("--inject-metadata", *args, **kwargs)


class Inject(Workdir):
    def test_copies_keep_every_stream_tag_and_chapter_and_carry_the_metadata(self):
        with open(self.path("subs.srt"), "w") as f:
            f.write("1\n00:00:00,000 --> 00:00:00,500\nhello\n")
        make_recording(self.path("clip.mp4"))
        make_recording(self.path("clip.mkv"), subtitles=self.path("subs.srt"))
        cases = [  # input, options, output, stereo, notice
            ("clip.mp4", [], "stereo.mp4", True, None),
            ("clip.mkv", ["--sformat", "mono"], "mono.mkv", False, None),
            ("clip.mkv", [], "cross.mp4", True, "stream 2 (subtitle, subrip) is left out: an MP4 file cannot hold it"),
        ]
        for name, options, out, stereo, notice in cases:
            with self.subTest(out):
                clip = self.path(name)
                with open(clip, "rb") as f:
                    original = f.read()
                status, stdout, stderr = inject(*options, clip, "-o", self.path(out))
                self.assertEqual(status, 0, stderr)
                self.assertEqual(stdout, self.path(out) + "\n")
                if notice:
                    self.assertIn(notice, stderr)
                else:
                    self.assertEqual(stderr, "")
                with open(clip, "rb") as f:
                    self.assertEqual(f.read(), original, "the input changed")
                self.assertFalse([n for n in os.listdir(self.dir) if n.startswith(".")], "a temporary was left")

                self.assertEqual(stream_hashes(self.path(out)), stream_hashes(clip))
                self.assertEqual(described(self.path(out)), described(clip))
                self.assertEqual(frame_times(self.path(out)), frame_times(clip))
                side = spherical_side_data(self.path(out))
                # Mono is said too (st3d mode 0, StereoMode mono): players read it as 2D.
                self.assertEqual(side["Stereo 3D"]["type"], "side by side" if stereo else "2D")
                mapping = side["Spherical Mapping"]
                self.assertEqual(mapping["projection"], "tiled equirectangular")
                self.assertEqual((mapping["bound_top"], mapping["bound_bottom"]), (0, 0))
                self.assertLessEqual(abs(mapping["bound_left"] - 64), 1)  # a quarter of the sphere's 256
                self.assertLessEqual(abs(mapping["bound_right"] - 64), 1)
                if out.endswith(".mp4"):
                    with open(self.path(out), "rb") as f:
                        data = f.read()
                    self.assertEqual(mp4_box(data, b"st3d"), b"\0\0\0\0\x02")
                    self.assertEqual(struct.unpack(">4x4I", mp4_box(data, b"equi")), (0, 0, 0x40000000, 0x40000000))
                    # The metadata's source, padded to the length the muxer gave its own name.
                    self.assertEqual(mp4_box(data, b"svhd")[4:].rstrip(b"\0"), b"lensfold")
                    self.assertLess(data.find(b"moov"), data.find(b"mdat"))  # fast start
                print("\n%s: ffprobe side data: %s" % (out, json.dumps(video_stream(self.path(out))["side_data_list"])))

    def test_in_place_replaces_the_input_with_its_copy_keeping_its_mode(self):
        clip = self.path("clip.mp4")
        make_recording(clip)
        os.chmod(clip, 0o640)
        before = (stream_hashes(clip), described(clip))
        status, stdout, stderr = inject("--in-place", clip)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, clip + "\n")
        self.assertEqual(os.listdir(self.dir), ["clip.mp4"])
        self.assertEqual(stat.S_IMODE(os.stat(clip).st_mode), 0o640)
        self.assertEqual((stream_hashes(clip), described(clip)), before)
        self.assertIn("Spherical Mapping", spherical_side_data(clip))
        # Once there, the metadata is reported and the file left as it is, unless forced.
        with open(clip, "rb") as f:
            injected = f.read()
        status, _, stderr = inject("--in-place", clip)
        self.assertEqual(status, 3)
        self.assertIn("already carries spherical metadata", stderr)
        with open(clip, "rb") as f:
            self.assertEqual(f.read(), injected)
        status, _, stderr = inject("--in-place", "--force", "--sformat", "mono", clip)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(spherical_side_data(clip)["Stereo 3D"]["type"], "2D")
        self.assertEqual(stream_hashes(clip), before[0])

    def test_each_failure_has_its_status_and_message_and_leaves_files_as_they_were(self):
        p = self.path
        clip = p("clip.mp4")
        make_recording(clip)
        self.assertEqual(inject(clip, "-o", p("tagged.mp4"))[0], 0)
        with open(p("text.mp4"), "w") as f:
            f.write("not a video\n")
        ffmpeg("-f", "lavfi", "-t", "0.5", "-i", "sine", "-c:a", "aac", p("audio-only.mp4"))
        ffmpeg("-i", clip, "-c", "copy", p("clip.mov"))
        with open(p("a-file"), "w") as f:
            f.write("in the way")
        shutil.copy(clip, p("read-only.mp4"))
        os.chmod(p("read-only.mp4"), 0o444)
        out = p("out.mp4")
        cases = [  # name, arguments, status, words in the message, file size limit
            ("missing input", [p("none.mp4"), "-o", out], 3, ["cannot read", "No such file"], None),
            ("not a video", [p("text.mp4"), "-o", out], 3, ["cannot read", "as a video"], None),
            ("no video stream", [p("audio-only.mp4"), "-o", out], 3, ["holds no video stream"], None),
            ("metadata already present", [p("tagged.mp4"), "-o", out], 3,
             ["already carries spherical metadata", "--force"], None),
            ("output onto the input", [clip, "-o", clip], 2, ["would overwrite an input"], None),
            ("unwritable output", [clip, "-o", p("a-file", "out.mp4")], 4, ["cannot write"], None),
            ("read-only output", [clip, "-o", p("read-only.mp4")], 4, ["read-only", "--force"], None),
            ("read-only in place", ["--in-place", p("read-only.mp4")], 4, ["read-only", "--force"], None),
            ("full disk", [clip, "-o", out], 4, ["File too large"], 4096),
            ("a .mov output", [clip, "-o", p("out.mov")], 2, [".mp4, .mkv or .webm"], None),
            ("a .mov in place", ["--in-place", p("clip.mov")], 2, [".mp4, .mkv or .webm"], None),
            ("H.264 into WebM", [clip, "-o", p("out.webm")], 2, ["its video (h264) cannot go into a WebM file"], None),
            ("in place and an output", ["--in-place", clip, "-o", out], 2, ["give no -o"], None),
            ("no output", [clip], 2, ["-o OUTPUT or --in-place"], None),
            ("a filter setting", [clip, "-o", out, "--detail", "4"], 2, ["--detail does not apply"], None),
            ("an encoder setting", [clip, "-o", out, "--crf", "20"], 2, ["does not apply"], None),
        ]
        for name, args, status, words, limit in cases:
            with self.subTest(name):
                before = self.snapshot()
                # Without a display: this mode never starts libobs.
                env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
                got, stdout, stderr = inject(*args, env=env, limit_file_size=limit)
                self.assertEqual(got, status, stderr)
                for w in words:
                    self.assertIn(w, stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(self.snapshot(), before, "files changed")

    def test_a_signal_during_the_copy_leaves_no_file(self):
        # Long enough a copy to be caught while its temporary exists, then frozen there.
        clip = p = self.path("long.mkv")
        make_recording(clip, seconds=60, rate=50)
        for signum, status, word in ((signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")):
            with self.subTest(signal=signum):
                before = self.snapshot()
                proc = subprocess.Popen([ARGS.converter, "--inject-metadata", p, "-o", self.path("out.mp4")],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                while not any(n.startswith(".out.mp4.") for n in os.listdir(self.dir)):
                    self.assertIsNone(proc.poll(), "the copy ended before it was seen")
                proc.send_signal(signal.SIGSTOP)
                self.assertTrue(any(n.startswith(".out.mp4.") for n in os.listdir(self.dir)))
                proc.send_signal(signum)
                proc.send_signal(signal.SIGCONT)
                stdout, stderr = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, stderr)
                self.assertIn(word, stderr.decode())
                self.assertEqual(stdout, b"")
                self.assertEqual(self.snapshot(), before, "a file was left or changed")


class AlignEyes(Workdir):
    TURN = (0.4, 1.5, -0.8)  # yaw, pitch, roll of the right lens against the left, degrees

    def stereo_picture(self, name, width=1024, height=512, turn=TURN):
        path = self.path(name)
        p = subprocess.run([ARGS.stereo_picture, path, str(width), str(height), *map(str, turn)],
                           check=True, capture_output=True, text=True)
        diameter = float(p.stdout)
        circles = self.write_json("circles.json", {
            "left_circle_center_x": 0.25, "right_circle_center_x": 0.75, "left_circle_center_y": 0.5,
            "right_circle_center_y": 0.5, "left_circle_diameter": diameter, "right_circle_diameter": diameter})
        return path, circles

    def align(self, *args):
        status, stdout, stderr = convert("--align-eyes", *args)
        self.assertEqual(status, 0, stderr)
        self.assertRegex(stderr, r"vertical disparity median [0-9.]+ px, 90 % [0-9.]+ px before, median")
        return json.loads(stdout), stderr

    def test_prints_orientation_settings_that_the_converter_takes(self):
        picture, circles = self.stereo_picture("stereo.png")
        turns, stderr = self.align("--settings", circles, picture)
        self.assertEqual(sorted(turns), sorted("%s_%s_degrees" % (side, axis) for side in ("left", "right")
                                               for axis in ("yaw", "pitch", "roll")))
        # Half each: the two lenses turn by opposite amounts, together the right lens's turn.
        self.assertAlmostEqual(turns["right_pitch_degrees"], self.TURN[1] / 2, delta=0.05)
        self.assertAlmostEqual(turns["left_pitch_degrees"], -self.TURN[1] / 2, delta=0.05)
        self.assertAlmostEqual(turns["right_roll_degrees"] - turns["left_roll_degrees"], self.TURN[2], delta=0.05)

        # Stored, the eyes agree: measured again, nothing more to turn.
        aligned = self.write_json("aligned.json", turns)
        again, stderr = self.align("--settings", circles, "--settings", aligned, picture)
        before = float(re.search(r"median ([0-9.]+) px, 90 % [0-9.]+ px before", stderr).group(1))
        self.assertLess(before, 0.2, stderr)
        for key, value in turns.items():
            self.assertAlmostEqual(again[key], value, delta=0.02, msg=key)
        status, _, stderr = convert("--settings", circles, "--settings", aligned, picture, "-o", self.path("out.png"))
        self.assertEqual(status, 0, stderr)

        # The right lens alone.
        right, _ = self.align("--settings", circles, "--align-eyes-lenses", "right", picture)
        self.assertEqual([right[k] for k in ("left_yaw_degrees", "left_pitch_degrees", "left_roll_degrees")],
                         [0, 0, 0])
        for axis, want in zip(("yaw", "pitch", "roll"), self.TURN):
            self.assertAlmostEqual(right["right_%s_degrees" % axis], want, delta=0.05, msg=axis)

    def test_pools_frames_spread_over_a_video(self):
        picture, circles = self.stereo_picture("stereo.png")
        clip = self.path("clip.mp4")
        ffmpeg("-loop", "1", "-framerate", "10", "-i", picture, "-t", "2", "-c:v", "libx264", "-preset",
               "ultrafast", "-g", "4", "-pix_fmt", "yuv420p", clip)
        turns, stderr = self.align("--settings", circles, clip)
        self.assertIn("1024 x 512, 5 frames)", stderr)
        self.assertAlmostEqual(turns["right_pitch_degrees"], self.TURN[1] / 2, delta=0.05)

    def test_refuses_what_it_cannot_measure_with_its_status_and_reason(self):
        """Layouts without two lens pictures are refused before anything is decoded (a video that
        cannot be opened shows it); a picture too small for a lens picture, with circle settings
        anywhere in it, is refused as circle detection refuses it, never thrown past the
        measurement (status 134)."""
        grey = self.path("grey.png")
        ffmpeg("-f", "lavfi", "-i", "color=c=gray:s=512x256", "-frames:v", "1", grey)
        small = self.path("small.png")
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=40x40", "-frames:v", "1", small)
        not_a_video = self.path("not-a-video.mp4")
        with open(not_a_video, "wb") as f:
            f.write(b"not a video")
        cases = [
            ("no detail", [grey], 3, "the left lens picture has too little detail"),
            ("ERP", ["--vformat", "erp", not_a_video], 2, "the input is set to 180-degree ERP"),
            ("2D", ["--vformat", "2D", not_a_video], 2, "the input is set to 2D"),
            ("mono", ["--sformat", "mono", grey], 2, "the output is set to mono"),
            ("small", ["--left-circle-center-x", "0.9", "--right-circle-center-x", "0.2", small], 3,
             "no picture, or smaller than 64 x 32 pixels"),
        ]
        for name, args, status, reason in cases:
            with self.subTest(name):
                got, stdout, stderr = convert("--align-eyes", *args)
                self.assertEqual(got, status, stderr)
                self.assertIn("cannot align the eyes of %s: %s" % (args[-1], reason), stderr)
                self.assertEqual(stdout, "")


GROUPS = {"sizes": Sizes, "pixels": Pixels, "errors": Errors, "settings": Settings, "sequence": Sequence,
          "mesh": Mesh, "hostile": Hostile, "video": Video, "video-colour": VideoColour, "video-errors": VideoErrors,
          "inject": Inject, "align": AlignEyes}


def main(groups=None):
    """Runs one group of groups (default: this file's), or lists them."""
    global ARGS
    groups = groups or GROUPS
    if sys.argv[1:] == ["--list"]:
        print("\n".join(groups))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--converter", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--stereo-picture", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("group", choices=sorted(groups))
    ARGS = parser.parse_args()
    suite = unittest.TestLoader().loadTestsFromTestCase(groups[ARGS.group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
