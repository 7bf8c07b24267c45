/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Image quality against an analytic scene.
 *
 * A side-by-side fisheye picture is made from a scene known in every direction
 * (reference/scenes.h), and
 * from the same scene the ideal output of every detail level: each output pixel the mean of the
 * scene over its footprint, so that the truth of a compressed level is the scene filtered to that
 * compression. The filter unwarps the picture in the real libobs (the shipped effect and the
 * variants named), and ffmpeg's v360 converts the same picture (raw RGB24 through a file). Each
 * result is compared with its truth (PSNR over the eyes, a few pixels of lens rim left out), and
 * its geometry checked: the displacement of blocks of the result against the truth, found by a
 * least-squares fit on blurred pictures, must be near zero before a PSNR means anything.
 * Writes a JSON summary and PNG crops. */

#include "bench-host.h"
#include "remap-engine.h"
#include "image-io.h"
#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using reference::layout;
using reference::picture;

struct config {
	int width = 3840, height = 1920;
	int samples = 3;
	std::vector<std::string> variants = {"shipped"};
	std::string work = "/tmp/lensfold-quality";
	std::string out = ".";
	std::string json = "quality.json";
	std::string ffmpeg = "ffmpeg";
	std::string proposed; /* a variant shown in the crops beside the shipped effect */
};

std::vector<std::string> split(const std::string &s)
{
	std::vector<std::string> out;
	size_t start = 0;
	for (size_t end; (end = s.find(',', start)) != std::string::npos; start = end + 1)
		out.push_back(s.substr(start, end - start));
	out.push_back(s.substr(start));
	return out;
}

bool parse(int argc, char **argv, config *c)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i], value = argv[i + 1];
		if (key == "--size") {
			if (sscanf(value.c_str(), "%dx%d", &c->width, &c->height) != 2)
				return false;
		} else if (key == "--samples") {
			c->samples = std::stoi(value);
		} else if (key == "--variants") {
			c->variants = split(value);
		} else if (key == "--work") {
			c->work = value;
		} else if (key == "--out") {
			c->out = value;
		} else if (key == "--json") {
			c->json = value;
		} else if (key == "--ffmpeg") {
			c->ffmpeg = value;
		} else if (key == "--proposed") {
			c->proposed = value;
		} else {
			return false;
		}
	}
	return true;
}

/* Pixels a few rows in from an eye's edge: the lens rim, where every method blends to black
 * differently, is no measure of sharpness. */
constexpr int rim_margin = 3;

enum class region { all, core, periphery };

/* Whether the output pixel (x, y) of layout l lies in region r of its eye, the core being the
 * central share f of the field on both axes (judged by the direction the pixel's centre shows). */
bool in_region(const layout &l, double f, region r, int x, int y)
{
	const double cx = x + 0.5;
	const int eye = cx >= l.eye_x(1);
	const double ex = cx - l.eye_x(eye), ey = y + 0.5;
	if (ex < rim_margin || ey < rim_margin || ex > l.eye_width() - rim_margin || ey > l.eye_height() - rim_margin)
		return false;
	if (r == region::all)
		return true;
	const reference::eye e = l.stereo_eye(eye);
	const double u = e.x.coordinate(ex), v = e.y.coordinate(ey);
	const bool core = std::abs(u - 0.5) < f / 2 && std::abs(v - 0.5) < f / 2;
	return r == region::core ? core : !core;
}

/* PSNR of a against the truth t over both eyes' pixels of region r (RGB, 8-bit peak). */
double psnr(const picture &a, const picture &t, const layout &l, double f, region r)
{
	if (a.width != t.width || a.height != t.height)
		return 0.0;
	double sum = 0.0;
	size_t count = 0;
	for (int y = 0; y < t.height; y++)
		for (int x = 0; x < t.width; x++) {
			if (!in_region(l, f, r, x, y))
				continue;
			const uint8_t *p = &a.rgba[(size_t(y) * t.width + x) * 4];
			const uint8_t *q = &t.rgba[(size_t(y) * t.width + x) * 4];
			for (int k = 0; k < 3; k++) {
				const double d = double(p[k]) - double(q[k]);
				sum += d * d;
			}
			count += 3;
		}
	if (!count)
		return 0.0;
	const double mse = sum / double(count);
	return mse > 0.0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

/* The grey channel as floats, blurred with a Gaussian of sigma pixels. */
std::vector<float> blurred(const picture &p, double sigma)
{
	const int r = int(std::ceil(3 * sigma));
	std::vector<double> k(size_t(2 * r + 1));
	double norm = 0.0;
	for (int i = -r; i <= r; i++)
		norm += k[size_t(i + r)] = std::exp(-i * i / (2 * sigma * sigma));
	for (double &v : k)
		v /= norm;
	const int w = p.width, h = p.height;
	std::vector<float> a(size_t(w) * h), b(size_t(w) * h);
	for (size_t i = 0; i < a.size(); i++)
		a[i] = p.rgba[i * 4];
	reference::parallel_rows(h, [&](int y) {
		for (int x = 0; x < w; x++) {
			double s = 0;
			for (int i = -r; i <= r; i++)
				s += k[size_t(i + r)] * a[size_t(y) * w + std::clamp(x + i, 0, w - 1)];
			b[size_t(y) * w + x] = float(s);
		}
	});
	reference::parallel_rows(h, [&](int y) {
		for (int x = 0; x < w; x++) {
			double s = 0;
			for (int i = -r; i <= r; i++)
				s += k[size_t(i + r)] * b[size_t(std::clamp(y + i, 0, h - 1)) * w + x];
			a[size_t(y) * w + x] = float(s);
		}
	});
	return a;
}

struct geometry {
	int blocks = 0;
	double median = 0, p95 = 0;    /* |displacement| in output pixels */
	double mean_x = 0, mean_y = 0; /* a shift of the whole picture */
	double rim_scale = 0;          /* radial displacement at the eye's edge from a linear fit */
};

/* Displacement of picture a against truth t, block by block (Lucas-Kanade, one step, on
 * blurred grey): where a shows what t shows d pixels away. Blocks without structure to lock on
 * are skipped. */
geometry displacement(const picture &a, const picture &t, const layout &l)
{
	constexpr int block = 48;
	const std::vector<float> A = blurred(a, 1.5), T = blurred(t, 1.5);
	const int w = t.width;
	std::vector<double> mags;
	geometry g;
	double fit_num = 0, fit_den = 0;
	for (int eye = 0; eye < 2; eye++) {
		/* Blocks from the eye's first whole pixel. */
		const int x0 = int(std::ceil(l.eye_x(eye)));
		const double centre_x = l.eye_x(eye) + l.eye_width() / 2, centre_y = l.eye_height() / 2;
		for (int by = 8; by + block <= l.eye_height() - 8; by += block) {
			for (int bx = 8; x0 + bx + block <= l.eye_x(eye) + l.eye_width() - 8; bx += block) {
				double sxx = 0, sxy = 0, syy = 0, sxt = 0, syt = 0;
				for (int y = by; y < by + block; y++)
					for (int x = x0 + bx; x < x0 + bx + block; x++) {
						const size_t i = size_t(y) * w + x;
						const double gx = 0.5 * (T[i + 1] - T[i - 1]);
						const double gy = 0.5 * (T[i + w] - T[i - w]);
						const double gt = A[i] - T[i];
						sxx += gx * gx, sxy += gx * gy, syy += gy * gy;
						sxt += gx * gt, syt += gy * gt;
					}
				const double det = sxx * syy - sxy * sxy;
				const double trace = sxx + syy;
				const double min_eig =
					0.5 * (trace - std::sqrt(std::max(trace * trace - 4 * det, 0.0)));
				if (min_eig < 2.0 * block * block)
					continue;
				const double dx = (syy * sxt - sxy * syt) / det;
				const double dy = (sxx * syt - sxy * sxt) / det;
				if (std::hypot(dx, dy) > 3.0)
					continue;
				mags.push_back(std::hypot(dx, dy));
				g.mean_x += dx, g.mean_y += dy;
				const double rx = x0 + bx + block / 2.0 - centre_x, ry = by + block / 2.0 - centre_y;
				fit_num += dx * rx + dy * ry;
				fit_den += rx * rx + ry * ry;
			}
		}
	}
	g.blocks = int(mags.size());
	if (mags.empty())
		return g;
	std::sort(mags.begin(), mags.end());
	g.median = mags[mags.size() / 2];
	g.p95 = mags[std::min(mags.size() - 1, size_t(0.95 * double(mags.size())))];
	g.mean_x /= double(mags.size());
	g.mean_y /= double(mags.size());
	/* At the edge's mean distance from the centre, should the eye not be square. */
	g.rim_scale = fit_num / fit_den * (l.eye_width() + l.eye_height()) / 4.0;
	return g;
}

std::string geometry_json(const geometry &g)
{
	char s[256];
	snprintf(
		s, sizeof(s),
		R"({"blocks":%d,"median_px":%.3f,"p95_px":%.3f,"mean_x_px":%.3f,"mean_y_px":%.3f,"rim_scale_px":%.3f})",
		g.blocks, g.median, g.p95, g.mean_x, g.mean_y, g.rim_scale);
	return s;
}

/* Bytes in which an ERP or 2D eye at detail "1" differs from its input: there texel centres land
 * on pixel centres, so any sampling that interpolates (rather than blurs) copies exactly. */
int copy_differences(const char *format)
{
	constexpr uint32_t w = 512, h = 256;
	std::vector<uint8_t> rgba(size_t(w) * h * 4);
	uint32_t seed = 12345;
	for (size_t i = 0; i < rgba.size(); i++) {
		seed = seed * 1664525u + 1013904223u;
		rgba[i] = i % 4 == 3 ? 255 : uint8_t(seed >> 24);
	}
	obs_source_t *source = bench_host::create_input(w, h, rgba);
	obs_source_t *filter = bench_host::add_filter(source, std::string(R"({"vformat":")") + format +
								      R"(","sformat":"stereo","detail":"1"})");
	bench_host::wait_ticks(3);
	const bench_host::image img = bench_host::render_and_read(source);
	int differing = img.width == w && img.height == h ? 0 : -1;
	for (size_t i = 0; differing >= 0 && i < img.rgba.size(); i++)
		differing += img.rgba[i] != rgba[i];
	bench_host::release_filtered(source, filter);
	return differing;
}

std::map<std::string, std::pair<int, int>> copy_checks;

/* Variants named "cpu-engine@SAMPLING" are the converter's CPU engine on the shipped filter's
 * table: each of R, G and B resampled as a full-resolution plane (the engine's luma path), which
 * is what it does to a 4:4:4 picture's planes. */
bool is_cpu_engine(const std::string &variant)
{
	return variant.rfind("cpu-engine", 0) == 0;
}

picture cpu_engine_picture(obs_source_t *filter, const picture &input)
{
	std::vector<lensfold::remap_table_entry> table;
	const lensfold::remap_table_request r =
		bench_host::remap_table(filter, uint32_t(input.width), uint32_t(input.height), table);
	picture out;
	if (r.error)
		return out;
	const size_t w = size_t(input.width), h = size_t(input.height);
	const size_t cw = (w + 1) / 2, ch = (h + 1) / 2, ow = r.width, oh = r.height;
	remap_engine::plan_options o{};
	o.input_width = r.input_width;
	o.input_height = r.input_height;
	o.bits = 8;
	o.full_range = true;
	o.sampling = r.sampling;
	o.input_strides[0] = ptrdiff_t(w);
	o.input_strides[1] = o.input_strides[2] = ptrdiff_t(cw);
	remap_engine::plan *plan = remap_engine::make_plan(table.data(), r.width, r.height, r.regions, o);
	std::vector<uint8_t> channel(w * h), chroma_in(cw * ch, 128), result(ow * oh),
		chroma_out((ow + 1) / 2 * ((oh + 1) / 2));
	out.width = int(ow);
	out.height = int(oh);
	out.rgba.assign(ow * oh * 4, 255);
	for (int k = 0; k < 3; k++) {
		for (size_t i = 0; i < w * h; i++)
			channel[i] = input.rgba[i * 4 + size_t(k)];
		remap_engine::picture in{}, res{};
		in.planes[0] = {channel.data(), ptrdiff_t(w)};
		in.planes[1] = in.planes[2] = {chroma_in.data(), ptrdiff_t(cw)};
		res.planes[0] = {result.data(), ptrdiff_t(ow)};
		res.planes[1] = res.planes[2] = {chroma_out.data(), ptrdiff_t((ow + 1) / 2)};
		remap_engine::run_plan(plan, in, res);
		for (size_t i = 0; i < ow * oh; i++)
			out.rgba[i * 4 + size_t(k)] = result[i];
	}
	remap_engine::free_plan(plan);
	return out;
}

/* The picture the filter makes of the input at every detail level, with one effect variant. */
std::vector<picture> unwarp_levels(const config &c, const picture &input, const std::string &variant)
{
	std::vector<picture> out;
	const bool engine = is_cpu_engine(variant);
	const std::string filter_variant = engine ? "shipped@" + bench_host::variant_sampling(variant) : variant;
	bench_host::options opts;
	opts.data_path = bench_host::variant_data_dir(filter_variant);
	if (!bench_host::start(opts))
		exit(1);
	obs_source_t *source = bench_host::create_input(uint32_t(c.width), uint32_t(c.height), input.rgba);
	obs_source_t *filter = bench_host::add_filter(
		source,
		bench_host::with_sampling(R"({"vformat":"fisheye","sformat":"stereo","detail":"1"})", filter_variant));
	if (!filter) {
		fprintf(stderr, "quality: the filter could not be created with %s\n", opts.data_path.c_str());
		exit(1);
	}
	for (int level = 0; level < 6; level++) {
		bench_host::update_filter(
			filter, bench_host::with_sampling(R"({"vformat":"fisheye","sformat":"stereo","detail":")" +
								  std::to_string(level + 1) + "\"}",
							  filter_variant));
		bench_host::wait_ticks(3);
		if (engine) {
			out.push_back(cpu_engine_picture(filter, input));
			continue;
		}
		const bench_host::image img = bench_host::render_and_read(source);
		picture p;
		p.width = int(img.width);
		p.height = int(img.height);
		p.rgba = img.rgba;
		out.push_back(std::move(p));
	}
	bench_host::release_filtered(source, filter);
	copy_checks[variant] = {copy_differences("erp"), copy_differences("2D")};
	const long left = bench_host::stop();
	if (left)
		fprintf(stderr, "quality: libobs reports %ld allocations left\n", left);
	return out;
}

std::string json_escape(const std::string &s)
{
	std::string out;
	for (char ch : s) {
		if (ch == '"' || ch == '\\')
			out += '\\';
		out += ch;
	}
	return out;
}

/* Both eyes of a full-resolution picture area-averaged to those of layout u: plain uniform
 * downscaling. Of an odd width the pixel the eyes share is left out. */
picture uniform_downscale(const picture &full, const layout &u)
{
	const int w = full.width / 2, h = full.height;
	const int ew = int(u.eye_width()), eh = int(u.eye_height());
	const picture left = image_io::area_resize(full, 0, 0, w, h, ew, eh);
	const picture right = image_io::area_resize(full, full.width - w, 0, w, h, ew, eh);
	return image_io::beside({left, right}, 0);
}

/* A square of side size around the point an eye shows in direction (lon, lat), magnified. */
picture crop_at(const picture &p, const layout &l, int eye, double lon, double lat, int size, int factor)
{
	/* Invert the eye's piecewise-linear axes by bisection. */
	auto position = [&](double target, const reference::eye_axis &axis) {
		double lo = 0, hi = axis.length;
		for (int i = 0; i < 60; i++) {
			const double mid = 0.5 * (lo + hi);
			(axis.coordinate(mid) < target ? lo : hi) = mid;
		}
		return lo;
	};
	const reference::eye e = l.stereo_eye(eye);
	const int cx = int(position(lon / 180.0 + 0.5, e.x)) + int(l.eye_x(eye));
	const int cy = int(position(0.5 - lat / 180.0, e.y));
	const int x0 = std::clamp(cx - size / 2, int(std::ceil(l.eye_x(eye))),
				  int(std::floor(l.eye_x(eye) + l.eye_width())) - size);
	const int y0 = std::clamp(cy - size / 2, 0, int(l.eye_height()) - size);
	return image_io::magnify(image_io::crop(p, x0, y0, size, size), factor);
}

} // namespace

int main(int argc, char **argv)
{
	config c;
	if (!parse(argc, argv, &c))
		return bench_host::usage(
			argv[0], "usage: %s [--size WxH] [--samples N] [--variants a,b] [--proposed NAME] [--work DIR] "
				 "[--out DIR] [--json FILE] [--ffmpeg PATH]\n");
	std::error_code made;
	std::filesystem::create_directories(c.work, made);
	if (!made)
		std::filesystem::create_directories(c.out, made);
	if (made) {
		fprintf(stderr, "quality: cannot make %s or %s: %s\n", c.work.c_str(), c.out.c_str(),
			made.message().c_str());
		return 1;
	}

	double t0 = bench_host::now_seconds();
	const picture input = reference::zone_fisheye(c.width, c.height, c.samples);
	fprintf(stderr, "quality: input %dx%d in %.1f s\n", c.width, c.height, bench_host::now_seconds() - t0);
	const std::string input_path = c.work + "/input.rgb";
	if (!image_io::write_rgb24(input_path, input))
		return 1;

	/* ffmpeg's v360 on the same picture: each 180-degree circle fills its half of the frame, as
	 * the filter's default circles do. With side-by-side output, w and h are one eye's size.
	 * v360 maps the circle's edge onto the centres of the half's outermost pixels, not onto its
	 * edges, so it sees a circle one pixel smaller than the lens drew: its output is magnified by
	 * h / (h - 1). To judge its interpolation apart from that, it also gets a picture taken with
	 * a circle one pixel smaller ("matched"), which its geometry then fits exactly. */
	const picture matched = reference::zone_fisheye(c.width, c.height, c.samples, (c.height - 1.0) / c.height);
	const std::string matched_path = c.work + "/input-matched.rgb";
	if (!image_io::write_rgb24(matched_path, matched))
		return 1;
	const char *interps[] = {"line", "cubic", "lanczos"};
	std::map<std::string, picture> v360;
	std::vector<std::string> commands;
	for (const char *interp : interps) {
		for (const bool match : {false, true}) {
			const std::string name = std::string(match ? "v360-matched:" : "v360:") + interp;
			const std::string out_path =
				c.work + "/" + (match ? "v360-matched-" : "v360-") + interp + ".rgb";
			char cmd[1024];
			snprintf(cmd, sizeof(cmd),
				 "%s -v error -y -f rawvideo -pix_fmt rgb24 -s %dx%d -i %s -vf "
				 "v360=input=fisheye:output=hequirect:in_stereo=sbs:out_stereo=sbs:"
				 "ih_fov=180:iv_fov=180:interp=%s:w=%d:h=%d -f rawvideo -pix_fmt rgb24 %s",
				 c.ffmpeg.c_str(), c.width, c.height, (match ? matched_path : input_path).c_str(),
				 interp, c.height, c.height, out_path.c_str());
			t0 = bench_host::now_seconds();
			if (system(cmd) != 0) {
				fprintf(stderr, "quality: failed: %s\n", cmd);
				return 1;
			}
			if (!match)
				commands.push_back(cmd);
			if (!image_io::read_rgb24(out_path, c.width, c.height, &v360[name]))
				return 1;
			fprintf(stderr, "quality: %s in %.1f s\n", name.c_str(), bench_host::now_seconds() - t0);
		}
	}

	std::vector<layout> layouts, uniforms;
	std::vector<picture> truths, uniform_truths;
	t0 = bench_host::now_seconds();
	const double aspect = double(c.width) / c.height;
	for (int level = 0; level < 6; level++) {
		layouts.push_back(reference::level_layout(level, c.width, c.height));
		truths.push_back(reference::zone_truth(layouts.back(), c.samples, aspect));
		uniforms.push_back(reference::uniform_layout(level, c.width, c.height));
		uniform_truths.push_back(level ? reference::zone_truth(uniforms.back(), c.samples, aspect) : truths[0]);
	}
	fprintf(stderr, "quality: truths in %.1f s\n", bench_host::now_seconds() - t0);

	std::map<std::string, std::vector<picture>> results;
	for (const std::string &variant : c.variants) {
		t0 = bench_host::now_seconds();
		results[variant] = unwarp_levels(c, input, variant);
		fprintf(stderr, "quality: %s unwarped in %.1f s\n", variant.c_str(), bench_host::now_seconds() - t0);
	}

	/* Uniform downscaling starts from the shipped effect's full-resolution output. */
	const std::vector<picture> &shipped = results.count("shipped") ? results["shipped"] : results[c.variants[0]];

	FILE *json = fopen(c.json.c_str(), "w");
	if (!json)
		return 1;
	fprintf(json, "{\"input\":{\"width\":%d,\"height\":%d,\"samples\":%d,\"rim_margin\":%d},\n", c.width, c.height,
		c.samples, rim_margin);
	fprintf(json, "\"commands\":[");
	for (size_t i = 0; i < commands.size(); i++)
		fprintf(json, "%s\"%s\"", i ? "," : "", json_escape(commands[i]).c_str());
	fprintf(json, "],\n\"detail1\":[");

	/* Detail "1": the whole eye at full resolution, the filter against v360. */
	const layout &full = layouts[0];
	bool first = true;
	auto detail1_entry = [&](const std::string &method, const picture &p) {
		const geometry g = displacement(p, truths[0], full);
		const double all = psnr(p, truths[0], full, 1.0, region::all);
		fprintf(json, "%s\n{\"method\":\"%s\",\"psnr\":%.3f,\"geometry\":%s}", first ? "" : ",", method.c_str(),
			all, geometry_json(g).c_str());
		fprintf(stderr,
			"quality: d1 %-22s PSNR %.2f dB, displacement median %.3f px, mean (%.3f, %.3f), rim scale %.3f px\n",
			method.c_str(), all, g.median, g.mean_x, g.mean_y, g.rim_scale);
		first = false;
	};
	for (const std::string &variant : c.variants)
		detail1_entry("lensfold:" + variant, results[variant][0]);
	for (const auto &[name, p] : v360)
		detail1_entry(name, p);
	fprintf(json, "\n],\n\"differences\":[");

	/* Each variant against the one it is a twin of, at every level: "per-pixel@fast" against
	 * "shipped@fast", and so on for the samplings; the largest difference of a byte and how many
	 * differ, over all pixels. Whether a change keeps the picture bit for bit. */
	first = true;
	for (const std::string &variant : c.variants) {
		const std::string sampling = bench_host::variant_sampling(variant);
		/* Balanced through the remap (run as Fast) against the shipped Balanced. */
		const bool balanced = variant.rfind("remap-balanced", 0) == 0;
		const std::string twin = sampling.empty() || balanced ? "shipped" : "shipped@" + sampling;
		if (variant == twin || !results.count(twin))
			continue;
		int largest = 0;
		size_t differing = 0, bytes = 0;
		for (size_t level = 0; level < results[variant].size(); level++) {
			const std::vector<uint8_t> &a = results[variant][level].rgba, &b = results[twin][level].rgba;
			for (size_t i = 0; i < a.size() && i < b.size(); i++) {
				const int d = std::abs(int(a[i]) - int(b[i]));
				largest = std::max(largest, d);
				differing += d != 0;
			}
			bytes += a.size();
		}
		fprintf(json,
			"%s\n{\"variant\":\"%s\",\"against\":\"%s\",\"largest\":%d,\"differing\":%zu,\"bytes\":%zu}",
			first ? "" : ",", variant.c_str(), twin.c_str(), largest, differing, bytes);
		fprintf(stderr, "quality: %s against %s: largest byte difference %d, %zu of %zu bytes differ\n",
			variant.c_str(), twin.c_str(), largest, differing, bytes);
		first = false;
	}
	fprintf(json, "\n],\n\"levels\":[");

	/* Levels "2" to "6": the core against the full-density truth, the periphery against the truth
	 * filtered to the level's compression; uniform downscaling to the same pixel count beside. */
	for (int level = 1; level < 6; level++) {
		const layout &l = layouts[size_t(level)];
		const double f = l.core_fraction;
		fprintf(json,
			"%s\n{\"level\":%d,\"out_width\":%d,\"out_height\":%d,\"core\":%d,\"core_fraction\":%.6f,",
			level > 1 ? "," : "", level + 1, l.out_width, l.out_height, l.core_height, f);
		fprintf(json, "\"lensfold\":{");
		for (size_t i = 0; i < c.variants.size(); i++) {
			const picture &p = results[c.variants[i]][size_t(level)];
			const double core = psnr(p, truths[size_t(level)], l, f, region::core);
			const double peri = psnr(p, truths[size_t(level)], l, f, region::periphery);
			fprintf(json, "%s\"%s\":{\"core\":%.3f,\"periphery\":%.3f}", i ? "," : "",
				c.variants[i].c_str(), core, peri);
			fprintf(stderr, "quality: d%d %-14s core %.2f dB, periphery %.2f dB\n", level + 1,
				c.variants[i].c_str(), core, peri);
		}
		const layout &u = uniforms[size_t(level)];
		const picture down = uniform_downscale(shipped[0], u);
		const int ueye = int(u.eye_height());
		const double ucore = psnr(down, uniform_truths[size_t(level)], u, f, region::core);
		const double uperi = psnr(down, uniform_truths[size_t(level)], u, f, region::periphery);
		fprintf(json, "},\"uniform\":{\"eye\":%d,\"core\":%.3f,\"periphery\":%.3f}}", ueye, ucore, uperi);
		fprintf(stderr, "quality: d%d uniform %d px   core %.2f dB, periphery %.2f dB\n", level + 1, ueye,
			ucore, uperi);
	}
	fprintf(json, "\n],\n\"exact_copy\":{");
	for (size_t i = 0; i < c.variants.size(); i++) {
		const auto &[erp, flat] = copy_checks[c.variants[i]];
		fprintf(json, "%s\"%s\":{\"erp\":%d,\"2D\":%d}", i ? "," : "", c.variants[i].c_str(), erp, flat);
	}
	fprintf(json, "},\n\"crops\":[");

	/* Crops: a zone plate in the core at detail "1", and one in the periphery at detail "6". */
	constexpr int size = 96, factor = 3;
	std::vector<std::string> crops;
	{
		std::vector<picture> parts = {crop_at(truths[0], full, 0, -24, 17, size, factor),
					      crop_at(results[c.variants[0]][0], full, 0, -24, 17, size, factor)};
		if (!c.proposed.empty())
			parts.push_back(crop_at(results[c.proposed][0], full, 0, -24, 17, size, factor));
		for (const char *interp : interps)
			parts.push_back(crop_at(v360[std::string("v360:") + interp], full, 0, -24, 17, size, factor));
		image_io::write_png(c.out + "/crop-detail1-core.png", image_io::beside(parts, 6));
		std::string labels = "truth, lensfold (" + c.variants[0] + ")";
		if (!c.proposed.empty())
			labels += ", lensfold (" + c.proposed + ")";
		labels += ", v360 line, v360 cubic, v360 lanczos";
		crops.push_back(
			R"({"file":"crop-detail1-core.png","what":"detail 1, zone plate at lon -24, lat 17 (left eye), )" +
			std::to_string(size) + " px magnified " + std::to_string(factor) + "x\",\"order\":\"" + labels +
			"\"}");
	}
	{
		const layout &l6 = layouts[5];
		const layout &u6 = uniforms[5];
		const picture down = uniform_downscale(shipped[0], u6);
		std::vector<picture> parts = {crop_at(truths[5], l6, 0, 72, 4, size, factor),
					      crop_at(results[c.variants[0]][5], l6, 0, 72, 4, size, factor)};
		std::string labels = "truth filtered to detail 6, lensfold (" + c.variants[0] + ")";
		for (const std::string &v : {c.proposed, std::string("one-tap")})
			if (!v.empty() && results.count(v)) {
				parts.push_back(crop_at(results[v][5], l6, 0, 72, 4, size, factor));
				labels += ", lensfold (" + v + ")";
			}
		parts.push_back(crop_at(uniform_truths[5], u6, 0, 72, 4, size, factor));
		parts.push_back(crop_at(down, u6, 0, 72, 4, size, factor));
		labels += ", truth at uniform " + std::to_string(int(u6.eye_height())) + " px, uniform area downscale";
		image_io::write_png(c.out + "/crop-detail6-periphery.png", image_io::beside(parts, 6));
		crops.push_back(
			R"({"file":"crop-detail6-periphery.png","what":"detail 6, zone plate at lon 72, lat 4 (left eye periphery), )" +
			std::to_string(size) + " px magnified " + std::to_string(factor) + "x\",\"order\":\"" + labels +
			"\"}");
	}
	{
		/* The whole input and the detail-6 frame, small, for orientation. */
		const picture small_in = image_io::area_resize(input, 0, 0, c.width, c.height, 640, 320);
		image_io::write_png(c.out + "/input-overview.png", small_in);
		const picture &d6 = results[c.variants[0]][5];
		const picture small6 =
			image_io::area_resize(d6, 0, 0, d6.width, d6.height, 640, 640 * d6.height / d6.width);
		image_io::write_png(c.out + "/detail6-overview.png", small6);
		crops.push_back(
			R"({"file":"input-overview.png","what":"the synthetic dual-fisheye input, downscaled"})");
		crops.push_back(R"({"file":"detail6-overview.png","what":"lensfold's detail-6 output, downscaled"})");
	}
	for (size_t i = 0; i < crops.size(); i++)
		fprintf(json, "%s\n%s", i ? "," : "", crops[i].c_str());
	fprintf(json, "\n]}\n");
	fclose(json);
	return 0;
}
