/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "vr180-mesh.h"

#include <zlib.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;

/* Big-endian, most significant bit first, as the mesh box's fields are. */
struct bit_writer {
	bytes out;
	// At 8 no byte is open and the next bit appends a new one. Starting there keeps an empty
	// writer empty.
	int used = 8; /* bits of the last byte taken */

	// Writes the low bits of value, highest first; anything above them is dropped. On an empty
	// writer put(5, 3) gives the byte 0xA0 and leaves used at 3.
	void put(uint64_t value, int bits)
	{
		for (int i = bits - 1; i >= 0; i--) {
			if (used == 8) {
				out.push_back(0);
				used = 0;
			}
			if (value >> i & 1)
				out.back() |= uint8_t(0x80 >> used);
			used++;
		}
	}
	// The bits left in the open byte stay 0, as put() appended it; on a byte boundary nothing is
	// added.
	void pad() { used = 8; }
};

void put_u32(bytes &b, uint32_t v)
{
	for (int s = 24; s >= 0; s -= 8)
		b.push_back(uint8_t(v >> s));
}

uint32_t get_u32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void set_u32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(v >> (24 - 8 * i));
}

/* Bits that hold zig-zag deltas between indices below count: ceil(log2(2 count)). */
int index_bits(size_t count)
{
	// For 5 entries the largest delta, 4, becomes 8, and 2 * 5 = 10 needs 4 bits. A count of 1
	// still takes one bit, a count of 0 none.
	int bits = 0;
	while ((uint64_t(1) << bits) < 2 * uint64_t(count))
		bits++;
	return bits;
}

uint64_t zig_zag(int64_t delta)
{
	// Folds the sign into the lowest bit so that small steps either way stay small: 0, -1, 1, -2,
	// 2 become 0, 1, 2, 3, 4.
	return delta >= 0 ? uint64_t(delta) * 2 : uint64_t(-delta) * 2 - 1;
}

bytes box_of(const char *type, const bytes &content)
{
	bytes b;
	// The size counts the 8 header bytes too, so 12 bytes of content make a box of size 20.
	put_u32(b, uint32_t(content.size() + 8));
	b.insert(b.end(), type, type + 4);
	b.insert(b.end(), content.begin(), content.end());
	return b;
}

/* One mesh box: the distinct coordinates once each, the vertices as deltas of their indices, one
 * triangle list. */
bytes mesh_of(const projection_mesh &mesh)
{
	std::vector<float> coordinates;
	std::map<uint32_t, uint32_t> index_of; /* by the float's bits: -0 and 0 stay apart */
	std::vector<std::array<uint32_t, 5>> vertices;
	for (const mesh_vertex &v : mesh.vertices) {
		std::array<uint32_t, 5> at{};
		const float values[5] = {v.x, v.y, v.z, v.u, v.v};
		for (int k = 0; k < 5; k++) {
			uint32_t key;
			memcpy(&key, &values[k], 4);
			// emplace leaves a known value's index alone; a new one gets the current length, which
			// is where the push_back below puts it.
			const auto [it, added] = index_of.emplace(key, uint32_t(coordinates.size()));
			if (added)
				coordinates.push_back(values[k]);
			at[size_t(k)] = it->second;
		}
		vertices.push_back(at);
	}
	bit_writer w;
	w.put(coordinates.size(), 32);
	for (const float c : coordinates) {
		uint32_t raw;
		memcpy(&raw, &c, 4);
		w.put(raw, 32);
	}
	w.put(vertices.size(), 32);
	const int coordinate_bits = index_bits(coordinates.size());
	// Each of the five fields is counted from the same field of the vertex before, the first
	// vertex from 0: x indices 3, 7, 6 give steps 3, 4, -1, written as 6, 8, 1.
	std::array<uint32_t, 5> before{};
	for (const auto &v : vertices) {
		for (size_t k = 0; k < 5; k++)
			w.put(zig_zag(int64_t(v[k]) - int64_t(before[k])), coordinate_bits);
		before = v;
	}
	w.pad();
	w.put(1, 32); /* one list */
	w.put(0, 8);  /* texture 0: this video */
	w.put(0, 8);  /* triangles */
	w.put(mesh.triangles.size(), 32);
	// Equal vertices are not merged, so the triangles' indices hold unchanged. Each must be below
	// the vertex count, or its step could lose high bits in this width.
	const int vertex_bits = index_bits(vertices.size());
	int64_t last = 0;
	for (const uint32_t i : mesh.triangles) {
		w.put(zig_zag(int64_t(i) - last), vertex_bits);
		last = i;
	}
	w.pad();
	return box_of("mesh", w.out);
}

/* Raw deflate, no zlib header. */
bytes deflated(const bytes &in)
{
	z_stream z{};
	if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
		return {};
	// Room for the worst case, so that the single deflate() call with Z_FINISH can reach the end
	// of the stream; any other result comes back as empty.
	bytes out(deflateBound(&z, uLong(in.size())));
	z.next_in = const_cast<Bytef *>(in.data());
	z.avail_in = uInt(in.size());
	z.next_out = out.data();
	z.avail_out = uInt(out.size());
	const int r = deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return r == Z_STREAM_END ? out : bytes{};
}

bytes inflated(const uint8_t *p, size_t n)
{
	z_stream z{};
	if (inflateInit2(&z, -15) != Z_OK)
		return {};
	bytes out;
	uint8_t chunk[65536];
	z.next_in = const_cast<Bytef *>(p);
	z.avail_in = uInt(n);
	int r = Z_OK;
	// Ends with Z_STREAM_END or an error: input that stops short makes inflate() return
	// Z_BUF_ERROR. The result is then empty, not the part decoded so far.
	while (r == Z_OK) {
		z.next_out = chunk;
		z.avail_out = sizeof(chunk);
		r = inflate(&z, Z_NO_FLUSH);
		out.insert(out.end(), chunk, chunk + (sizeof(chunk) - z.avail_out));
	}
	inflateEnd(&z);
	return r == Z_STREAM_END ? out : bytes{};
}

// The start of the placeholder track title that reserve_mesh_room sets and is_room finds again in
// the written file.
constexpr char room_marker[] = "lensfold mesh projection room ";

size_t room_length(const mesh_projection &mesh)
{
	/* Enough for the mesh and the name given back, with the headers' and the filler's bytes. */
	return mesh.box.size() + mesh.title.size() + 64;
}

bool is_room(const uint8_t *p, size_t n)
{
	const size_t m = sizeof(room_marker) - 1;
	return n >= m && !memcmp(p, room_marker, m);
}

/* A file read and written whole at places. */
struct file_access {
	int fd = -1;
	~file_access()
	{
		if (fd >= 0)
			close(fd);
	}
	bool read(bytes &b, off_t at, size_t n)
	{
		b.resize(n);
		return pread(fd, b.data(), n, at) == ssize_t(n);
	}
	bool write(const bytes &b, off_t at) { return pwrite(fd, b.data(), b.size(), at) == ssize_t(b.size()); }
};

/* ---- MP4 ---- */

struct box {
	size_t at = 0, size = 0, header = 8; /* within the buffer */
	char type[5] = {};
	size_t body() const { return at + header; }
	size_t end() const { return at + size; }
};

/* The boxes in [begin, end) of b; false when they do not fill it exactly. */
bool boxes_in(const bytes &b, size_t begin, size_t end, std::vector<box> &out)
{
	out.clear();
	for (size_t at = begin; at < end;) {
		if (end - at < 8)
			return false;
		box x;
		x.at = at;
		x.size = get_u32(&b[at]);
		memcpy(x.type, &b[at + 4], 4);
		// Size 1 means a 64-bit size after the type, size 0 a box that runs to the end of the
		// range.
		if (x.size == 1) {
			if (end - at < 16)
				return false;
			x.size = size_t(uint64_t(get_u32(&b[at + 8])) << 32 | get_u32(&b[at + 12]));
			x.header = 16;
		} else if (x.size == 0) {
			x.size = end - at;
		}
		// At least the header's length, so the loop moves on with each box; compared with what is
		// left, as at + size could wrap around.
		if (x.size < x.header || x.size > end - at)
			return false;
		out.push_back(x);
		at += x.size;
	}
	return true;
}

const box *child(const std::vector<box> &list, const char *type)
{
	for (const box &x : list)
		if (!memcmp(x.type, type, 4))
			return &x;
	return nullptr;
}

/* The mesh boxes an mshp box holds; 0 when it does not parse. */
size_t mesh_count(const bytes &mshp)
{
	// 20 bytes are the box header (8), version and flags (4), the checksum (4) and the encoding
	// (4), which starts at 16. Inflating that fails leaves no bytes and so a count of 0.
	if (mshp.size() < 20)
		return 0;
	const bool packed = !memcmp(&mshp[16], "dfl8", 4);
	const bytes inner = packed ? inflated(&mshp[20], mshp.size() - 20) : bytes(mshp.begin() + 20, mshp.end());
	std::vector<box> meshes;
	return boxes_in(inner, 0, inner.size(), meshes) ? meshes.size() : 0;
}

/* The path from the trak to the video sample entry's sv3d > proj and its st3d, as offsets
 * within b. */
struct projection_path {
	// Each box here encloses the projection, so its size changes with it. The trak is not listed:
	// write_mp4_mesh keeps its length.
	std::vector<box> ancestors; /* mdia, minf, stbl, stsd, entry, sv3d, proj */
	box projection;             /* equi, cbmp or mshp */
	bool has_st3d = false;
	box st3d;
};

bool find_projection(const bytes &b, const box &trak, projection_path &p)
{
	std::vector<box> list;
	box at = trak;
	for (const char *type : {"mdia", "minf", "stbl", "stsd"}) {
		if (!boxes_in(b, at.body(), at.end(), list) || !child(list, type))
			return false;
		at = *child(list, type);
		p.ancestors.push_back(at);
	}
	/* stsd: a full box with an entry count; a visual sample entry's fields take 78 bytes. */
	if (at.size < at.header + 8 || !boxes_in(b, at.body() + 8, at.end(), list))
		return false;
	// The first entry with an sv3d box decides: one whose proj is missing or holds no known
	// projection ends the search with false.
	for (const box &entry : list) {
		std::vector<box> inside;
		if (entry.size < entry.header + 78 || !boxes_in(b, entry.body() + 78, entry.end(), inside))
			continue;
		const box *sv3d = child(inside, "sv3d");
		if (!sv3d)
			continue;
		p.ancestors.push_back(entry);
		p.ancestors.push_back(*sv3d);
		// 13 bytes reach to the stereo mode: 8 of header, 4 of version and flags, then the mode at
		// offset 12.
		if (const box *st3d = child(inside, "st3d"); st3d && st3d->size >= 13) {
			p.has_st3d = true;
			p.st3d = *st3d;
		}
		std::vector<box> in_sv3d, in_proj;
		if (!boxes_in(b, sv3d->body(), sv3d->end(), in_sv3d) || !child(in_sv3d, "proj"))
			return false;
		const box proj = *child(in_sv3d, "proj");
		p.ancestors.push_back(proj);
		if (!boxes_in(b, proj.body(), proj.end(), in_proj))
			return false;
		for (const box &x : in_proj) {
			if (!memcmp(x.type, "equi", 4) || !memcmp(x.type, "cbmp", 4) || !memcmp(x.type, "mshp", 4)) {
				p.projection = x;
				return true;
			}
		}
		return false;
	}
	return false;
}

/* The moov box of the file at path, and where it starts. */
std::string read_moov(file_access &f, bytes &moov, off_t &moov_at)
{
	uint8_t head[16];
	off_t at = 0;
	/* Any file may come here (the converter asks of every input): boxes are named in printable
	 * characters, and a movie has few at the top. */
	for (int boxes = 0; boxes < 4096; boxes++) {
		// Boxes before the movie are stepped over by their headers. At the end of the file pread
		// gives fewer than 8 bytes and the search stops.
		if (pread(f.fd, head, 8, at) != 8)
			return "it holds no movie box";
		for (int i = 4; i < 8; i++) {
			if (head[i] < 0x20 || head[i] > 0x7E)
				return "it is no MP4 file";
		}
		uint64_t size = get_u32(head);
		if (size == 1) {
			if (pread(f.fd, head + 8, 8, at + 8) != 8)
				return "it is cut short";
			size = uint64_t(get_u32(head + 8)) << 32 | get_u32(head + 12);
		}
		// A size below the header's own 8 bytes, 0 among them, would leave the loop standing still
		// or reading inside the same header.
		if (size < 8)
			return "its boxes do not parse";
		if (!memcmp(head + 4, "moov", 4)) {
			/* Its size as the file holds it, before any memory is taken for it. */
			const off_t length = lseek(f.fd, 0, SEEK_END);
			if (size >= (uint64_t(1) << 31) || length < 0 || uint64_t(at) + size > uint64_t(length) ||
			    !f.read(moov, at, size_t(size)))
				return "its movie box cannot be read";
			moov_at = at;
			return "";
		}
		at += off_t(size);
	}
	return "it holds no movie box";
}

void add_to_size(bytes &b, const box &x, int64_t delta)
{
	if (x.header == 16) {
		const uint64_t s = (uint64_t(get_u32(&b[x.at + 8])) << 32 | get_u32(&b[x.at + 12])) + uint64_t(delta);
		set_u32(&b[x.at + 8], uint32_t(s >> 32));
		set_u32(&b[x.at + 12], uint32_t(s));
	} else {
		set_u32(&b[x.at], uint32_t(int64_t(get_u32(&b[x.at])) + delta));
	}
}

/* The movie box and the boxes in it. */
std::string read_movie(file_access &f, bytes &moov, off_t &moov_at, std::vector<box> &top)
{
	// The offsets in top count from the start of moov; adding moov_at gives the place in the file.
	if (const std::string e = read_moov(f, moov, moov_at); !e.empty())
		return e;
	return boxes_in(moov, 8, moov.size(), top) ? "" : "its movie box does not parse";
}

std::string write_mp4_mesh(file_access &f, const mesh_projection &mesh)
{
	bytes moov;
	off_t moov_at = 0;
	std::vector<box> top;
	if (const std::string e = read_movie(f, moov, moov_at, top); !e.empty())
		return e;
	for (const box &trak : top) {
		if (memcmp(trak.type, "trak", 4))
			continue;
		projection_path p;
		std::vector<box> in_trak, in_udta;
		if (!find_projection(moov, trak, p) || !boxes_in(moov, trak.body(), trak.end(), in_trak))
			continue;
		const box *udta = child(in_trak, "udta");
		if (!udta || !boxes_in(moov, udta->body(), udta->end(), in_udta))
			continue;
		const box *room = child(in_udta, "name");
		if (!room || !is_room(&moov[room->body()], room->size - room->header))
			continue;

		/* The track rebuilt: the projection replaced, the name given back, a free box filling
		 * what the room held beyond. Boxes before the room keep their place. */
		bytes name;
		if (mesh.titled)
			name = box_of("name", bytes(mesh.title.begin(), mesh.title.end()));
		// Example: a 1000-byte mesh box, a 5-byte title and a 28-byte projection. The room is a
		// name box of 8 + 1069 bytes and the name given back takes 13, so grown is 972, freed 1064
		// and filler 92.
		const int64_t grown = int64_t(mesh.box.size()) - int64_t(p.projection.size);
		const int64_t freed = int64_t(room->size) - int64_t(name.size());
		const int64_t filler = freed - grown;
		// The filler is a box itself and cannot be shorter than its 8-byte header; even an exact
		// fit of 0 is refused.
		if (filler < 8)
			return "the room left for the mesh is too small";
		// Sizes and the stereo mode are edited in this copy without changing its length, so the
		// old offsets still hold for the cuts further down.
		bytes t(moov.begin() + long(trak.at), moov.begin() + long(trak.end()));
		const size_t base = trak.at;
		for (const box &a : p.ancestors)
			add_to_size(t, box{a.at - base, a.size, a.header, {}}, grown);
		box u = *udta;
		u.at -= base;
		// udta loses what the shorter name gives up; the free box goes after it, at the end of the
		// track.
		add_to_size(t, u, -freed);
		if (mesh.per_eye && p.has_st3d)
			t[p.st3d.at - base + 12] = 3; /* stereo-custom: a mesh per eye */
		// Joined in file order: up to the projection, the mesh box, on to the room, the name, the
		// rest, the filler. This needs the projection to come before the room in the track.
		bytes out(t.begin(), t.begin() + long(p.projection.at - base));
		out.insert(out.end(), mesh.box.begin(), mesh.box.end());
		out.insert(out.end(), t.begin() + long(p.projection.end() - base), t.begin() + long(room->at - base));
		out.insert(out.end(), name.begin(), name.end());
		out.insert(out.end(), t.begin() + long(room->end() - base), t.end());
		bytes free_box(size_t(filler), 0);
		set_u32(free_box.data(), uint32_t(filler));
		memcpy(&free_box[4], "free", 4);
		out.insert(out.end(), free_box.begin(), free_box.end());
		// An equal length lets the track be written over its old place: the trak and moov sizes
		// and the offset of everything after it stay as they are.
		if (out.size() != t.size())
			return "the track does not keep its length";
		if (!f.write(out, moov_at + off_t(trak.at)))
			return strerror(errno);
		return "";
	}
	return "its video track has no room for the mesh";
}

std::string read_mp4_mesh(file_access &f, mesh_projection &mesh)
{
	bytes moov;
	off_t moov_at = 0;
	std::vector<box> top;
	if (const std::string e = read_movie(f, moov, moov_at, top); !e.empty())
		return e;
	for (const box &trak : top) {
		projection_path p;
		if (memcmp(trak.type, "trak", 4) || !find_projection(moov, trak, p))
			continue;
		if (!memcmp(p.projection.type, "mshp", 4)) {
			mesh.box.assign(moov.begin() + long(p.projection.at), moov.begin() + long(p.projection.end()));
			mesh.per_eye = p.has_st3d && moov[p.st3d.at + 12] == 3;
		}
		// The first projection found decides. An empty reason with an empty mesh.box tells that it
		// is no mesh, as when no track has a projection.
		return "";
	}
	return "";
}

/* ---- Matroska ---- */

namespace id {
// IDs with their length marker bits, as vint() returns them when told to keep the marker and
// put_id writes them.
constexpr uint32_t segment = 0x18538067, tracks = 0x1654AE6B, track_entry = 0xAE, name = 0x536E, video = 0xE0,
		   projection = 0x7670, projection_type = 0x7671, projection_private = 0x7672, void_ = 0xEC,
		   crc32 = 0xBF, cluster = 0x1F43B675;
}

struct element {
	uint32_t id = 0;
	size_t at = 0, body = 0, end = 0; /* within the buffer */
};

/* An EBML variable-length number at b[at]; length 0 when it does not parse. */
uint64_t vint(const uint8_t *p, size_t room, int &length, bool keep_marker)
{
	length = 0;
	// A first byte of 0 has no marker bit, and the loop below would not find an end.
	if (!room || !p[0])
		return 0;
	int n = 1;
	while (!(p[0] & (0x80 >> (n - 1))))
		n++;
	if (size_t(n) > room)
		return 0;
	// The zeros before the first set bit give the length: 0x40 0x02 takes two bytes and is 2
	// without the marker, 0x4002 with it.
	uint64_t v = keep_marker ? p[0] : p[0] & (0xFF >> n);
	for (int i = 1; i < n; i++)
		v = v << 8 | p[i];
	length = n;
	return v;
}

bool read_element(const bytes &b, size_t at, size_t end, element &e)
{
	int n = 0, m = 0;
	e.id = uint32_t(vint(&b[at], end - at, n, true));
	if (!n || n > 4)
		return false;
	const uint64_t size = vint(&b[at + n], end - at - n, m, false);
	if (!m)
		return false;
	e.at = at;
	e.body = at + size_t(n + m);
	// A size whose value bits are all 1 means unknown, 127 in one byte; the element then runs to
	// the end of the range.
	const uint64_t unknown = (uint64_t(1) << (7 * m)) - 1;
	e.end = size == unknown ? end : e.body + size_t(size);
	return e.end <= end;
}

bool elements_in(const bytes &b, size_t begin, size_t end, std::vector<element> &out)
{
	out.clear();
	for (size_t at = begin; at < end;) {
		element e;
		if (!read_element(b, at, end, e))
			return false;
		out.push_back(e);
		at = e.end;
	}
	return true;
}

void put_id(bytes &b, uint32_t v)
{
	int n = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
	for (int i = n - 1; i >= 0; i--)
		b.push_back(uint8_t(v >> (8 * i)));
}

/* Sizes in eight bytes: any length fits, and the length of the header is known ahead. */
void put_element(bytes &b, uint32_t element_id, const bytes &body)
{
	put_id(b, element_id);
	// 0x01 is the marker of an eight-byte size; the seven bytes after it hold the value. An
	// element thus costs its ID's length plus 8.
	b.push_back(0x01);
	for (int s = 48; s >= 0; s -= 8)
		b.push_back(uint8_t(body.size() >> s));
	b.insert(b.end(), body.begin(), body.end());
}

bytes slice(const bytes &b, size_t from, size_t to)
{
	return bytes(b.begin() + long(from), b.begin() + long(to));
}

/* The header of the file up to its first cluster: Tracks lies there. */
std::string read_matroska_head(file_access &f, bytes &head, element &segment)
{
	/* Tracks come before the clusters, within the first megabytes. */
	constexpr size_t most = 16 << 20;
	const off_t length = lseek(f.fd, 0, SEEK_END);
	head.resize(size_t(std::min<off_t>(length, off_t(most))));
	if (length < 0 || pread(f.fd, head.data(), head.size(), 0) != ssize_t(head.size()))
		return strerror(errno);
	element ebml;
	if (!read_element(head, 0, head.size(), ebml))
		return "it is not a Matroska file";
	const size_t at = ebml.end;
	if (at + 8 > head.size())
		return "it holds no segment";
	/* The segment reaches past the head read: its first elements are what is wanted. */
	int n = 0, m = 0;
	segment.id = uint32_t(vint(head.data() + at, head.size() - at, n, true));
	vint(head.data() + at + n, n ? head.size() - at - n : 0, m, false);
	if (!n || segment.id != id::segment || !m)
		return "it holds no segment";
	segment.at = at;
	segment.body = at + size_t(n + m);
	// The end of what was read, not the size the segment declares; find_tracks stays within it.
	segment.end = head.size();
	return "";
}

/* The Tracks element before the first cluster. */
bool find_tracks(const bytes &head, const element &segment, element &tracks)
{
	// read_element would refuse an element that reaches past the head. Here such a one ends the
	// loop, and Tracks is accepted when it lies in the head whole.
	for (size_t at = segment.body; at < head.size();) {
		element e;
		int n = 0, m = 0;
		e.id = uint32_t(vint(head.data() + at, head.size() - at, n, true));
		if (!n)
			return false;
		if (e.id == id::cluster)
			return false;
		const uint64_t size = vint(head.data() + at + n, head.size() - at - n, m, false);
		if (!m)
			return false;
		e.at = at;
		e.body = at + size_t(n + m);
		e.end = e.body + size_t(size);
		if (e.id == id::tracks)
			return (tracks = e).end <= head.size();
		at = e.end;
	}
	return false;
}

std::string write_matroska_mesh(file_access &f, const mesh_projection &mesh)
{
	bytes head;
	element segment, tracks;
	if (const std::string e = read_matroska_head(f, head, segment); !e.empty())
		return e;
	if (!find_tracks(head, segment, tracks))
		return "its tracks cannot be found";
	std::vector<element> entries;
	if (!elements_in(head, tracks.body, tracks.end, entries))
		return "its tracks do not parse";
	for (const element &entry : entries) {
		std::vector<element> fields;
		if (entry.id != id::track_entry || !elements_in(head, entry.body, entry.end, fields))
			continue;
		const auto room = std::find_if(fields.begin(), fields.end(), [&](const element &e) {
			return e.id == id::name && is_room(&head[e.body], e.end - e.body);
		});
		if (room == fields.end())
			continue;
		/* The entry's fields again, the name given back and the projection a mesh, then a Void
		 * element as long as what the room held beyond. */
		bytes body;
		for (const element &e : fields) {
			if (e.id == id::name) {
				if (mesh.titled)
					put_element(body, id::name, bytes(mesh.title.begin(), mesh.title.end()));
				continue;
			}
			std::vector<element> in_video, in_projection;
			if (e.id != id::video || !elements_in(head, e.body, e.end, in_video)) {
				body.insert(body.end(), head.begin() + long(e.at), head.begin() + long(e.end));
				continue;
			}
			bytes video;
			for (const element &v : in_video) {
				if (v.id != id::projection || !elements_in(head, v.body, v.end, in_projection)) {
					video.insert(video.end(), head.begin() + long(v.at),
						     head.begin() + long(v.end));
					continue;
				}
				bytes projection;
				// Type 3 is a mesh. The private data is the mshp box without its 8-byte size and
				// type, which read_matroska_mesh puts back.
				put_element(projection, id::projection_type, {3});
				put_element(projection, id::projection_private,
					    bytes(mesh.box.begin() + 8, mesh.box.end()));
				for (const element &p : in_projection) {
					if (p.id != id::projection_type && p.id != id::projection_private)
						projection.insert(projection.end(), head.begin() + long(p.at),
								  head.begin() + long(p.end));
				}
				put_element(video, id::projection, projection);
			}
			put_element(body, id::video, video);
		}
		const size_t length = entry.end - entry.body;
		// The Void element's own header takes 9 bytes, one of ID and eight of size. In an entry of
		// 500 bytes a new body of 400 gets a Void of 91: 400 + 9 + 91.
		if (body.size() + 9 > length)
			return "the room left for the mesh is too small";
		put_element(body, id::void_, bytes(length - body.size() - 9, 0));
		std::copy(body.begin(), body.end(), head.begin() + long(entry.body));
		/* The Tracks element's checksum, when it has one, covers the entry. */
		std::vector<element> in_tracks;
		elements_in(head, tracks.body, tracks.end, in_tracks);
		size_t first = entry.body, last = entry.end;
		if (!in_tracks.empty() && in_tracks[0].id == id::crc32 && in_tracks[0].end - in_tracks[0].body == 4) {
			// Taken from the end of the checksum element to the end of Tracks and stored low byte
			// first. It has to follow the copy above, which puts the new entry into head.
			const uLong crc = crc32(0, &head[in_tracks[0].end], uInt(tracks.end - in_tracks[0].end));
			for (int i = 0; i < 4; i++)
				head[in_tracks[0].body + size_t(i)] = uint8_t(crc >> (8 * i));
			// One write then covers the checksum, the unchanged bytes between and the entry.
			first = in_tracks[0].body;
		}
		if (!f.write(slice(head, first, last), off_t(first)))
			return strerror(errno);
		return "";
	}
	return "its video track has no room for the mesh";
}

std::string read_matroska_mesh(file_access &f, mesh_projection &mesh)
{
	bytes head;
	element segment, tracks;
	if (const std::string e = read_matroska_head(f, head, segment); !e.empty())
		return e;
	if (!find_tracks(head, segment, tracks))
		return "";
	std::vector<element> entries, fields, in_video, in_projection;
	if (!elements_in(head, tracks.body, tracks.end, entries))
		return "its tracks do not parse";
	for (const element &entry : entries) {
		if (entry.id != id::track_entry || !elements_in(head, entry.body, entry.end, fields))
			continue;
		for (const element &e : fields) {
			if (e.id != id::video || !elements_in(head, e.body, e.end, in_video))
				continue;
			for (const element &v : in_video) {
				if (v.id != id::projection || !elements_in(head, v.body, v.end, in_projection))
					continue;
				// Type and data may come in either order, so both are gathered before deciding.
				// Data without type 3 belongs to another projection and is left alone.
				bool is_mesh = false;
				const element *priv = nullptr;
				for (const element &p : in_projection) {
					if (p.id == id::projection_type)
						is_mesh = p.end - p.body == 1 && head[p.body] == 3;
					if (p.id == id::projection_private)
						priv = &p;
				}
				if (is_mesh && priv) {
					mesh.box = box_of("mshp", slice(head, priv->body, priv->end));
					/* Matroska has no stereo mode of its own for it: two meshes say per eye. */
					mesh.per_eye = mesh_count(mesh.box) == 2;
				}
				return "";
			}
		}
		return "";
	}
	return "";
}

} // namespace

std::vector<uint8_t> mesh_box(const std::vector<projection_mesh> &meshes, bool deflate)
{
	bytes inner;
	for (const projection_mesh &m : meshes) {
		const bytes b = mesh_of(m);
		inner.insert(inner.end(), b.begin(), b.end());
	}
	bytes content = {0, 0, 0, 0, 0, 0, 0, 0}; /* version and flags, the crc's place */
	const bytes packed = deflate ? deflated(inner) : bytes{};
	// Compression that fails gives no bytes; the meshes are then stored raw, and the encoding name
	// says which it is.
	const bool packing = deflate && !packed.empty();
	const char *encoding = packing ? "dfl8" : "raw ";
	content.insert(content.end(), encoding, encoding + 4);
	const bytes &data = packing ? packed : inner;
	content.insert(content.end(), data.begin(), data.end());
	/* The crc of what follows it, to the box's end. */
	set_u32(&content[4], uint32_t(crc32(0, content.data() + 8, uInt(content.size() - 8))));
	return box_of("mshp", content);
}

bool reserve_mesh_room(AVFormatContext *format, mesh_projection &mesh)
{
	if (mesh.box.empty())
		return true;
	// The first stream with spherical side data gets the room, before the header is written, as
	// the title goes out with it. Without such a stream nothing is reserved and the result is
	// still true.
	for (unsigned i = 0; i < format->nb_streams; i++) {
		AVStream *s = format->streams[i];
		if (!av_stream_get_side_data(s, AV_PKT_DATA_SPHERICAL, nullptr))
			continue;
		const AVDictionaryEntry *title = av_dict_get(s->metadata, "title", nullptr, 0);
		mesh.titled = title != nullptr;
		// Kept before the placeholder takes its place: room_length counts it, and
		// write_mesh_projection needs this same mesh to put it back.
		mesh.title = title ? title->value : "";
		std::string room = room_marker;
		room.resize(room_length(mesh), '.');
		return av_dict_set(&s->metadata, "title", room.c_str(), 0) >= 0;
	}
	return true;
}

std::string write_mesh_projection(const std::string &path, const std::string &container, const mesh_projection &mesh)
{
	if (mesh.box.empty())
		return "";
	file_access f;
	f.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (f.fd < 0)
		return strerror(errno);
	std::string e = container == "mp4" ? write_mp4_mesh(f, mesh) : write_matroska_mesh(f, mesh);
	// An earlier reason is kept over the close's. fd then goes to -1, or the destructor would
	// close the number again.
	if (close(f.fd) != 0 && e.empty())
		e = strerror(errno);
	f.fd = -1;
	return e;
}

std::string read_mesh_projection(const std::string &path, mesh_projection &mesh)
{
	// Cleared first, so a caller that looks at the box alone finds it empty after a failure.
	mesh = {};
	file_access f;
	f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (f.fd < 0)
		return strerror(errno);
	uint8_t magic[4] = {};
	if (pread(f.fd, magic, 4, 0) != 4)
		return "it is too short";
	if (get_u32(magic) == 0x1A45DFA3)
		return read_matroska_mesh(f, mesh);
	return read_mp4_mesh(f, mesh);
}

namespace {

void log_without_mesh_notes(void *context, int level, const char *format, va_list args)
{
	// The format string is matched before its arguments are filled in, by its first 23 or 17
	// characters; other messages go on to the default callback.
	if (format && (!strncmp(format, "Unknown projection type", 23) || !strncmp(format, "Unknown st3d mode", 17)))
		return;
	av_log_default_callback(context, level, format, args);
}

} // namespace

void drop_mesh_notes()
{
	// Holds for the whole process and replaces a callback set before.
	av_log_set_callback(log_without_mesh_notes);
}
