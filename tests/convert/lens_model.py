"""The lens model the filter implements, computed independently for tests: where a direction of
a VR180 eye lies in a dual-fisheye input (equidistant lenses), and a comparison of an output
picture against the input at many directions."""

import math


def predicted_lens_point(u, v, lens, rotation_degrees, in_w, in_h):
    """Where the equidistant lens model puts the direction of eye coordinate (u, v) (0..1, top
    left 0, 0) in the input, in input pixels, and its normalised radius rho (1 on the circle).
    lens: {"cx", "cy"} normalised to the input frame, "d" the circle's diameter as a fraction of
    the frame's height (the circle is round in pixels), "fov" in degrees."""
    lon, lat = (u - 0.5) * math.pi, (0.5 - v) * math.pi
    d = (math.cos(lat) * math.sin(lon), math.sin(lat), math.cos(lat) * math.cos(lon))
    theta = math.acos(max(-1.0, min(1.0, d[2])))
    rho = theta / (math.radians(lens["fov"]) / 2)
    psi = math.atan2(d[1], d[0]) + math.radians(rotation_degrees)
    radius = 0.5 * rho * lens["d"] * in_h
    return lens["cx"] * in_w + radius * math.cos(psi), lens["cy"] * in_h - radius * math.sin(psi), rho


def outside_own_half(x, y, lens, in_w, in_h, margin):
    """Whether input point (x, y) lies more than margin pixels outside the half of the frame that
    holds the lens's centre, where the filter shows black rather than the other lens."""
    lo = 0.0 if lens["cx"] < 0.5 else in_w / 2
    distance = max(lo - x, x - (lo + in_w / 2), -y, y - in_h)
    return distance > margin, distance > -margin


def smooth_at(picture, x, y, limit=24):
    """Whether the input varies little around (x, y), so that one sample stands for the area."""
    centre = picture.sample(x, y)
    for dx in (-1.5, 0, 1.5):
        for dy in (-1.5, 0, 1.5):
            p = picture.sample(x + dx, y + dy)
            if max(abs(a - b) for a, b in zip(p[:3], centre[:3])) > limit:
                return False
    return True


def compare_eyes(output, source, lenses, rotation, step=6, tolerance=12):
    """Compares a full-density output (level 1: each eye is its half of the output, the right one
    from x = width / 2) with the input at a grid of directions. Directions outside a lens circle,
    or beyond the lens's half of the input, must be opaque black; those on the rim or where the
    input is not smooth are skipped. Returns (directions checked, directions in all, mismatch
    descriptions)."""
    checked, total, mismatches = 0, 0, []
    directions = range(-90 + step // 2 + 2, 90, step)
    eye_w, eye_h = output.width / 2, output.height
    for e, lens in enumerate(lenses):
        for lon in directions:
            for lat in directions:
                total += 1
                px = int(e * eye_w + (lon / 180 + 0.5) * eye_w)
                py = int((0.5 - lat / 180) * eye_h)
                u, v = (px - e * eye_w + 0.5) / eye_w, (py + 0.5) / eye_h
                x, y, rho = predicted_lens_point(u, v, lens, rotation, source.width, source.height)
                got = output.at(px, py)
                beyond, near = outside_own_half(x, y, lens, source.width, source.height, 1.5)
                if rho > 1.03 or beyond:
                    if max(got[:3]) >= 8 or got[3] != 255:
                        mismatches.append("eye %d lon %d lat %d: %s outside the lens circle" % (e, lon, lat, got))
                    checked += 1
                    continue
                if rho > 0.97 or near or not smooth_at(source, x, y):
                    continue
                want = source.sample(x, y)
                if max(abs(a - b) for a, b in zip(got, want)) > tolerance:
                    mismatches.append("eye %d lon %d lat %d: got %s, the lens shows %s at (%.1f, %.1f)"
                                      % (e, lon, lat, got, tuple(round(c) for c in want), x, y))
                checked += 1
    return checked, total, mismatches
