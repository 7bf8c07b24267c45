"""A reader of the spherical video metadata's mesh projection, written from the format's
description for tests: the mshp box out of an MP4 sample entry (sv3d > proj) or a Matroska
track's Projection (ProjectionType 3, ProjectionPrivate), its crc checked, 'raw ' or 'dfl8'
meshes decoded, and a player's view of them: which direction a frame position shows, and what
a direction sees."""

import math
import struct
import zlib


class FormatError(Exception):
    pass


# ---- MP4 ----

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"sv3d", b"proj"}
SAMPLE_ENTRIES = {b"avc1", b"avc3", b"hvc1", b"hev1", b"av01"}


def boxes(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise FormatError("box %r does not fit" % kind)
        yield kind, at + header, at + size
        at += size


def mp4_boxes(path):
    """{type: [(body start, end)]} of every box in the movie box's video sample entries' path,
    with the file's bytes."""
    data = open(path, "rb").read()
    found = {}

    def walk(start, end):
        for kind, body, stop in boxes(data, start, end):
            found.setdefault(kind, []).append((body, stop))
            if kind in CONTAINERS:
                walk(body, stop)
            elif kind == b"stsd":
                walk(body + 8, stop)
            elif kind in SAMPLE_ENTRIES:
                walk(body + 78, stop)
    walk(0, len(data))
    return data, found


def mp4_projection(path):
    """(stereo mode, mshp box contents after size and type, or None)."""
    data, found = mp4_boxes(path)
    mode = None
    if b"st3d" in found:
        body, _ = found[b"st3d"][0]
        mode = data[body + 4]
    if b"mshp" not in found:
        return mode, None
    body, end = found[b"mshp"][0]
    return mode, data[body:end]


# ---- Matroska ----

def vint(data, at, keep_marker=False):
    first = data[at]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8:
        raise FormatError("bad EBML number")
    value = first if keep_marker else first & (0xFF >> length)
    for i in range(1, length):
        value = value << 8 | data[at + i]
    return value, length


def elements(data, start, end):
    at = start
    while at < end:
        eid, n = vint(data, at, True)
        size, m = vint(data, at + n)
        body = at + n + m
        if size == (1 << (7 * m)) - 1:
            stop = end
        else:
            stop = body + size
        if stop > end:
            raise FormatError("element %x does not fit" % eid)
        yield eid, body, stop
        at = stop


def mkv_projection(path):
    """(StereoMode or None, ProjectionType, ProjectionPrivate) of the first video track."""
    data = open(path, "rb").read()
    for eid, body, end in elements(data, 0, len(data)):
        if eid != 0x18538067:
            continue
        for tid, tbody, tend in elements(data, body, end):
            if tid == 0x1F43B675:  # the first cluster: the header is over
                break
            if tid != 0x1654AE6B:
                continue
            for entry, ebody, eend in elements(data, tbody, tend):
                if entry != 0xAE:
                    continue
                for field, fbody, fend in elements(data, ebody, eend):
                    if field != 0xE0:
                        continue
                    mode, kind, private = None, None, None
                    for v, vbody, vend in elements(data, fbody, fend):
                        if v == 0x53B8:
                            mode = int.from_bytes(data[vbody:vend], "big")
                        if v == 0x7670:
                            for p, pbody, pend in elements(data, vbody, vend):
                                if p == 0x7671:
                                    kind = int.from_bytes(data[pbody:pend], "big")
                                if p == 0x7672:
                                    private = data[pbody:pend]
                    return mode, kind, private
    raise FormatError("no video track")


# ---- mshp ----

class BitReader:
    def __init__(self, data, at=0):
        self.data, self.bit = data, at * 8

    def get(self, bits):
        value = 0
        for _ in range(bits):
            byte = self.data[self.bit >> 3]
            value = value << 1 | (byte >> (7 - (self.bit & 7))) & 1
            self.bit += 1
        return value

    def align(self):
        self.bit = (self.bit + 7) // 8 * 8


def unzigzag(n):
    return n >> 1 if n % 2 == 0 else -((n + 1) >> 1)


def ceil_log2(n):
    bits = 0
    while (1 << bits) < n:
        bits += 1
    return bits


class Mesh:
    def __init__(self, vertices, triangles):
        self.vertices = vertices  # [(x, y, z, u, v)]
        self.triangles = triangles  # [(i, j, k)]


def decode_mesh(body):
    r = BitReader(body)
    r.get(1)
    count = r.get(31)
    coords = [struct.unpack(">f", struct.pack(">I", r.get(32)))[0] for _ in range(count)]
    r.get(1)
    vertex_count = r.get(31)
    bits = ceil_log2(2 * count)
    index = [0] * 5
    vertices = []
    for _ in range(vertex_count):
        for k in range(5):
            index[k] += unzigzag(r.get(bits))
        vertices.append(tuple(coords[i] for i in index))
    r.align()
    r.get(1)
    lists = r.get(31)
    triangles = []
    vbits = ceil_log2(2 * vertex_count)
    for _ in range(lists):
        texture, kind = r.get(8), r.get(8)
        r.get(1)
        n = r.get(31)
        indices, last = [], 0
        for _ in range(n):
            last += unzigzag(r.get(vbits))
            indices.append(last)
        r.align()
        if texture != 0:
            raise FormatError("texture %d" % texture)
        if kind == 0:
            triangles += [tuple(indices[i:i + 3]) for i in range(0, n - 2, 3)]
        elif kind == 1:
            for i in range(n - 2):
                t = indices[i:i + 3]
                triangles.append(tuple(t) if i % 2 == 0 else (t[1], t[0], t[2]))
        elif kind == 2:
            triangles += [(indices[0], indices[i], indices[i + 1]) for i in range(1, n - 1)]
    return Mesh(vertices, triangles)


def decode_mshp(contents):
    """The meshes of an mshp box's contents (version and flags first); checks the crc."""
    if len(contents) < 12:
        raise FormatError("mshp too short")
    version_flags, crc, encoding = struct.unpack(">II4s", contents[:12])
    if version_flags != 0:
        raise FormatError("mshp version/flags %x" % version_flags)
    if zlib.crc32(contents[8:]) & 0xFFFFFFFF != crc:
        raise FormatError("mshp crc mismatch")
    payload = contents[12:]
    if encoding == b"dfl8":
        payload = zlib.decompress(payload, -15)
    elif encoding != b"raw ":
        raise FormatError("encoding %r" % encoding)
    meshes = []
    for kind, body, end in boxes(payload, 0, len(payload)):
        if kind != b"mesh":
            raise FormatError("box %r in mshp" % kind)
        meshes.append(decode_mesh(payload[body:end]))
    return encoding, meshes


def read(path):
    """(container, stereo mode, encoding, meshes) of a file's mesh projection; meshes None when
    it has none."""
    with open(path, "rb") as f:
        magic = f.read(4)
    if magic == b"\x1a\x45\xdf\xa3":
        mode, kind, private = mkv_projection(path)
        if kind != 3:
            return "matroska", mode, None, None
        return ("matroska", mode) + decode_mshp(private)
    mode, contents = mp4_projection(path)
    if contents is None:
        return "mp4", mode, None, None
    return ("mp4", mode) + decode_mshp(contents)


# ---- a player's view ----

def normalise(d):
    n = math.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2)
    return (d[0] / n, d[1] / n, d[2] / n)


def angle_degrees(a, b):
    a, b = normalise(a), normalise(b)
    dot = max(-1.0, min(1.0, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]))
    return math.degrees(math.acos(dot))


def eye_direction(lon, lat):
    """OpenGL axes (-Z forward) for longitude and latitude in degrees."""
    lo, la = math.radians(lon), math.radians(lat)
    return (math.cos(la) * math.sin(lo), math.sin(la), -math.cos(la) * math.cos(lo))


class Player:
    """One mesh as a player draws it: flat triangles, the texture interpolated linearly over
    each (perspective-correct, so linear in the triangle's plane)."""

    def __init__(self, mesh, cell=0.02):
        self.mesh, self.cell = mesh, cell
        self.grid = {}
        v = mesh.vertices
        for t, tri in enumerate(mesh.triangles):
            us = [v[i][3] for i in tri]
            vs = [v[i][4] for i in tri]
            for gx in range(int(min(us) / cell), int(max(us) / cell) + 1):
                for gy in range(int(min(vs) / cell), int(max(vs) / cell) + 1):
                    self.grid.setdefault((gx, gy), []).append(t)

    def direction_at(self, u, v):
        """The direction the frame's texture position (u, v) is shown in, or None."""
        best = None
        for t in self.grid.get((int(u / self.cell), int(v / self.cell)), []):
            a, b, c = (self.mesh.vertices[i] for i in self.mesh.triangles[t])
            det = (b[3] - a[3]) * (c[4] - a[4]) - (c[3] - a[3]) * (b[4] - a[4])
            if abs(det) < 1e-14:
                continue
            l1 = ((u - a[3]) * (c[4] - a[4]) - (c[3] - a[3]) * (v - a[4])) / det
            l2 = ((b[3] - a[3]) * (v - a[4]) - (u - a[3]) * (b[4] - a[4])) / det
            l0 = 1 - l1 - l2
            inside = min(l0, l1, l2)
            if best is None or inside > best[0]:
                best = (inside, tuple(a[k] * l0 + b[k] * l1 + c[k] * l2 for k in range(3)))
        if best is None or best[0] < -1e-6:
            return None
        return normalise(best[1])

    def texture_for(self, d, candidates=None):
        """The texture position a direction shows (ray through the flat triangles), or None."""
        for tri in (candidates if candidates is not None else self.mesh.triangles):
            a, b, c = (self.mesh.vertices[i] for i in tri)
            e1 = [b[k] - a[k] for k in range(3)]
            e2 = [c[k] - a[k] for k in range(3)]
            p = (d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0])
            det = sum(e1[k] * p[k] for k in range(3))
            if abs(det) < 1e-14:
                continue
            s = (-a[0], -a[1], -a[2])
            l1 = sum(s[k] * p[k] for k in range(3)) / det
            q = (s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0])
            l2 = sum(d[k] * q[k] for k in range(3)) / det
            dist = sum(e2[k] * q[k] for k in range(3)) / det
            if l1 >= -1e-9 and l2 >= -1e-9 and l1 + l2 <= 1 + 1e-9 and dist > 0:
                l0 = 1 - l1 - l2
                return (a[3] * l0 + b[3] * l1 + c[3] * l2, a[4] * l0 + b[4] * l1 + c[4] * l2)
        return None

    def counter_clockwise(self):
        """Whether every triangle of area winds counter-clockwise seen from the centre."""
        v = self.mesh.vertices
        for tri in self.mesh.triangles:
            a, b, c = (v[i][:3] for i in tri)
            e1 = [b[k] - a[k] for k in range(3)]
            e2 = [c[k] - a[k] for k in range(3)]
            n = (e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0])
            if sum(n[k] ** 2 for k in range(3)) < 1e-16:
                continue
            if sum(n[k] * a[k] for k in range(3)) > 0:
                return False
        return True
