"""Reads 8-bit RGB and RGBA PNG files with the standard library alone (zlib), for tests."""

import struct
import zlib


class Picture:
    def __init__(self, width, height, channels, pixels):
        self.width, self.height, self.channels = width, height, channels
        self.pixels = pixels  # bytes, row 0 at the top

    def at(self, x, y):
        """The pixel at integer (x, y) as an RGBA tuple."""
        i = (y * self.width + x) * self.channels
        p = tuple(self.pixels[i:i + self.channels])
        return p if self.channels == 4 else p + (255,)

    def sample(self, x, y):
        """Bilinear sample at (x, y) in pixel units, pixel centres at +0.5, edges clamped."""
        x, y = x - 0.5, y - 0.5
        x0, y0 = int(x // 1), int(y // 1)
        fx, fy = x - x0, y - y0
        out = [0.0] * 4
        for dy, wy in ((0, 1 - fy), (1, fy)):
            for dx, wx in ((0, 1 - fx), (1, fx)):
                px = min(max(x0 + dx, 0), self.width - 1)
                py = min(max(y0 + dy, 0), self.height - 1)
                p = self.at(px, py)
                for c in range(4):
                    out[c] += p[c] * wx * wy
        return tuple(out)


def read_header(data):
    """(width, height, bit depth, colour type) from a PNG file's bytes."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">IIBB", data[16:26])


def size_of(path):
    with open(path, "rb") as f:
        width, height, _, _ = read_header(f.read(33))
    return width, height


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode(data):
    width, height, depth, colour = read_header(data)
    if depth != 8 or colour not in (2, 6) or data[28] != 0:
        raise ValueError("only 8-bit RGB or RGBA PNG without interlacing is read here")
    bpp = 3 if colour == 2 else 4
    idat, pos = b"", 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                up_left = prev[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + _paeth(left, prev[i], up_left)) & 255
        elif kind != 0:
            raise ValueError("bad PNG filter type %d" % kind)
        out += line
        prev = line
    return Picture(width, height, bpp, bytes(out))


def read(path):
    with open(path, "rb") as f:
        return decode(f.read())
