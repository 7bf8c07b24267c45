/* SPDX-License-Identifier: GPL-2.0-or-later */
/* GPU cost per frame of the filter in the real libobs, against a plain textured copy of the same
 * output size drawn the same way in the same process.
 *
 * Each timed frame waits for a video tick (libobs refills the filter's render target once per
 * tick), then, inside the graphics context and with the GPU idle (glFinish):
 *   frame  = render the input with the filter into a target of the output size, glFinish:
 *            libobs draws the input into the filter's render target, then the filter unwarps it;
 *   unwarp = the same render again in the same tick, glFinish: the render target is reused, so
 *            this is the filter's own draw alone;
 *   copy   = the input texture drawn with libobs's default effect (gs_draw_sprite) into a target
 *            of the output size, glFinish: the cost of the cheapest one-pass remap.
 * Nothing is read back. Whether the render target was refilled is checked by counting the input's
 * own draws; a frame whose check fails (a tick fell inside it) is dropped and counted.
 * Prints one JSON object per line. */

#include "bench-host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct size2 {
	uint32_t width, height;
};

struct config {
	std::string variant = "shipped";
	std::vector<size2> sizes = {{3840, 1920}, {7680, 3840}};
	std::vector<std::string> formats = {"fisheye", "erp", "2D"};
	std::vector<int> levels = {1, 2, 3, 4, 5, 6};
	double budget_seconds = 1.5; /* per case, after warm-up */
	int min_frames = 3;
	int max_frames = 25;
	int warmup = 2;
	int rebuilds = 0; /* frames timed after a settings change, per fisheye case */
};

std::vector<std::string> split(const std::string &s)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start <= s.size()) {
		const size_t end = s.find(',', start);
		out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return out;
}

bool parse(int argc, char **argv, config *c)
{
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string key = argv[i], value = argv[i + 1];
		if (key == "--variant") {
			c->variant = value;
		} else if (key == "--sizes") {
			c->sizes.clear();
			for (const std::string &s : split(value)) {
				size2 z;
				if (sscanf(s.c_str(), "%ux%u", &z.width, &z.height) != 2)
					return false;
				c->sizes.push_back(z);
			}
		} else if (key == "--formats") {
			c->formats = split(value);
		} else if (key == "--levels") {
			c->levels.clear();
			for (const std::string &s : split(value))
				c->levels.push_back(std::stoi(s));
		} else if (key == "--budget") {
			c->budget_seconds = std::stod(value);
		} else if (key == "--max-frames") {
			c->max_frames = std::stoi(value);
		} else if (key == "--min-frames") {
			c->min_frames = std::stoi(value);
		} else if (key == "--warmup") {
			c->warmup = std::stoi(value);
		} else if (key == "--rebuilds") {
			c->rebuilds = std::stoi(value);
		} else {
			return false;
		}
	}
	return true;
}

/* Content does not change a GPU's cost; any opaque picture with a lens-like layout will do. */
std::vector<uint8_t> timing_picture(uint32_t w, uint32_t h)
{
	std::vector<uint8_t> rgba(size_t(w) * h * 4);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			uint8_t *p = &rgba[(size_t(y) * w + x) * 4];
			p[0] = uint8_t(x ^ y);
			p[1] = uint8_t((x >> 2) + y);
			p[2] = uint8_t(x + (y >> 3));
			p[3] = 255;
		}
	return rgba;
}

std::string settings(const std::string &format, int level)
{
	const char *stereo = format == "2D" ? "mono" : "stereo";
	return std::string(R"({"vformat":")") + format + R"(","sformat":")" + stereo + R"(","detail":")" +
	       std::to_string(level) + R"("})";
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0.0;
	std::sort(v.begin(), v.end());
	const size_t n = v.size();
	return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double timed(const std::function<void()> &draw)
{
	const double t0 = bench_host::now_seconds();
	draw();
	bench_host::gpu_finish();
	return (bench_host::now_seconds() - t0) * 1000.0;
}

struct sample {
	double frame, unwarp, copy;
};

} // namespace

int main(int argc, char **argv)
{
	config c;
	if (!parse(argc, argv, &c))
		return bench_host::usage(
			argv[0],
			"usage: %s [--variant NAME] [--sizes WxH,...] [--formats fisheye,erp,2D] [--levels 1,...]\n"
			"          [--budget SECONDS] [--min-frames N] [--max-frames N] [--warmup N]\n"
			"          [--rebuilds N]\n");

	bench_host::options opts;
	opts.data_path = bench_host::variant_data_dir(c.variant);
	if (!bench_host::start(opts))
		return 1;
	obs_enter_graphics();
	printf("{\"renderer\":\"%s\",\"version\":\"%s\"}\n", bench_host::gl_renderer().c_str(),
	       bench_host::gl_version().c_str());
	obs_leave_graphics();

	for (const size2 &size : c.sizes) {
		obs_source_t *input =
			bench_host::create_input(size.width, size.height, timing_picture(size.width, size.height));
		obs_source_t *filter = bench_host::add_filter(
			input, bench_host::with_sampling(settings(c.formats[0], c.levels[0]), c.variant));
		if (!filter) {
			fprintf(stderr, "the filter could not be created with %s\n", opts.data_path.c_str());
			return 1;
		}
		obs_enter_graphics();
		gs_texrender_t *out_target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
		gs_texrender_t *copy_target = gs_texrender_create(GS_RGBA, GS_ZS_NONE);
		obs_leave_graphics();

		for (const std::string &format : c.formats) {
			for (int level : c.levels) {
				bench_host::update_filter(filter, bench_host::with_sampling(settings(format, level),
											    c.variant));
				bench_host::wait_ticks(3);
				const uint32_t ow = obs_source_get_width(input), oh = obs_source_get_height(input);

				std::vector<sample> samples;
				int dropped = 0;
				double spent = 0.0;
				for (int i = 0; i < c.warmup + c.max_frames; i++) {
					if (i >= c.warmup + c.min_frames && spent > c.budget_seconds)
						break;
					bench_host::wait_ticks(1);
					/* The tick callbacks run just before the sources' ticks. */
					std::this_thread::sleep_for(std::chrono::milliseconds(2));
					const double start = bench_host::now_seconds();

					obs_enter_graphics();
					bench_host::gpu_finish();
					if (i < c.warmup) {
						/* Compiles the shaders and sizes the targets; not timed. */
						bench_host::render_source(out_target, input, ow, oh);
						bench_host::render_copy(copy_target, bench_host::input_texture(input),
									ow, oh);
						bench_host::gpu_finish();
						obs_leave_graphics();
						continue;
					}
					const uint64_t before = bench_host::input_render_count(input);
					sample s;
					s.frame = timed([&] { bench_host::render_source(out_target, input, ow, oh); });
					const uint64_t after_frame = bench_host::input_render_count(input);
					s.unwarp = timed([&] { bench_host::render_source(out_target, input, ow, oh); });
					const uint64_t after_unwarp = bench_host::input_render_count(input);
					gs_texture_t *texture = bench_host::input_texture(input);
					s.copy = timed([&] { bench_host::render_copy(copy_target, texture, ow, oh); });
					obs_leave_graphics();

					spent += bench_host::now_seconds() - start;
					if (after_frame == before + 1 && after_unwarp == after_frame)
						samples.push_back(s);
					else
						dropped++;
				}

				std::vector<double> frame, unwarp, copy;
				for (const sample &s : samples) {
					frame.push_back(s.frame);
					unwarp.push_back(s.unwarp);
					copy.push_back(s.copy);
				}
				/* A settings change: the first frame after it, with the fisheye remap rebuilt
				 * (the rotation changed by a little each time), against the frames above. */
				std::vector<double> rebuilt;
				for (int k = 1; format == "fisheye" && k <= c.rebuilds; k++) {
					std::string changed =
						bench_host::with_sampling(settings(format, level), c.variant);
					changed.insert(changed.size() - 1,
						       ",\"fisheye_rotation_degrees\":" + std::to_string(0.25 * k));
					bench_host::update_filter(filter, changed);
					bench_host::wait_ticks(3);
					std::this_thread::sleep_for(std::chrono::milliseconds(2));
					obs_enter_graphics();
					bench_host::gpu_finish();
					rebuilt.push_back(
						timed([&] { bench_host::render_source(out_target, input, ow, oh); }));
					obs_leave_graphics();
				}
				printf("{\"variant\":\"%s\",\"format\":\"%s\",\"in_width\":%u,\"in_height\":%u,"
				       "\"level\":%d,\"out_width\":%u,\"out_height\":%u,\"frames\":%zu,\"dropped\":%d,"
				       "\"frame_ms\":%.3f,\"unwarp_ms\":%.3f,\"copy_ms\":%.3f,"
				       "\"unwarp_min_ms\":%.3f,\"copy_min_ms\":%.3f,\"rebuild_frame_ms\":%.3f}\n",
				       c.variant.c_str(), format.c_str(), size.width, size.height, level, ow, oh,
				       samples.size(), dropped, median(frame), median(unwarp), median(copy),
				       unwarp.empty() ? 0.0 : *std::min_element(unwarp.begin(), unwarp.end()),
				       copy.empty() ? 0.0 : *std::min_element(copy.begin(), copy.end()),
				       median(rebuilt));
				fflush(stdout);
				fprintf(stderr,
					"gpu %-8s %-7s %ux%u d%d -> %ux%u: frame %.2f unwarp %.2f copy %.2f ms (%zu frames)\n",
					c.variant.c_str(), format.c_str(), size.width, size.height, level, ow, oh,
					median(frame), median(unwarp), median(copy), samples.size());
			}
		}

		obs_enter_graphics();
		gs_texrender_destroy(out_target);
		gs_texrender_destroy(copy_target);
		obs_leave_graphics();
		bench_host::release_filtered(input, filter);
	}

	const long left = bench_host::stop();
	if (left != 0)
		fprintf(stderr, "libobs reports %ld allocations left after shutdown\n", left);
	return 0;
}
