/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "picture.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace host {

namespace {

/* One picture: bytes waiting for the next draw (set_picture, set_float_picture), a texture made
 * from bytes, or a decoded image file. Textures change only inside the graphics context, which also serialises
 * them with libobs's render; the mutex guards the waiting bytes. The size is read by libobs
 * from its own threads. */
struct picture {
	// Where the graphics context is held too, it is entered first and this mutex taken second
	// (show_rgba, show_image, picture_render); the reverse order could deadlock against a render.
	std::mutex mutex;
	std::vector<uint8_t> waiting;
	// Set by set_waiting, cleared by the next draw, or by show_rgba and show_image, whose picture
	// supersedes the waiting one.
	bool dirty = false;
	uint32_t waiting_width = 0;
	uint32_t waiting_height = 0;
	gs_color_format waiting_format = GS_RGBA;
	std::atomic<gs_color_space> space{GS_CS_SRGB};
	gs_texture_t *texture = nullptr; /* from bytes; shown instead of image when set */
	bool refillable = false;         /* texture is dynamic: show_rgba refills it */
	gs_texture_t *spare = nullptr;   /* the one shown before, refilled next by show_rgba */
	gs_image_file_t image = {};
	std::atomic<uint32_t> width{0};
	std::atomic<uint32_t> height{0};
	std::atomic<uint64_t> draws{0};
};

// Kept at namespace scope because libobs is handed its c_str() as the type id, which has to stay
// valid after register_picture returns.
std::string picture_id;
void (*draw_begin)();
void (*draw_end)();

// Valid only for sources of the picture type: the cast trusts that the data is what picture_create
// returned.
picture *of(obs_source_t *source)
{
	return static_cast<picture *>(obs_obj_get_data(source));
}

/* Inside the graphics context, with p->mutex held. */
void drop_textures(picture *p)
{
	gs_image_file_free(&p->image);
	if (p->texture)
		gs_texture_destroy(p->texture);
	if (p->spare)
		gs_texture_destroy(p->spare);
	p->texture = nullptr;
	p->spare = nullptr;
	p->refillable = false;
}

const char *picture_get_name(void *)
{
	return "lensfold host picture";
}

void *picture_create(obs_data_t *, obs_source_t *)
{
	return new picture();
}

// The picture struct has no destructor that frees textures, so they go first, inside the graphics
// context, and the struct after it.
void picture_destroy(void *data)
{
	auto *p = static_cast<picture *>(data);
	obs_enter_graphics();
	drop_textures(p);
	obs_leave_graphics();
	delete p;
}

uint32_t picture_get_width(void *data)
{
	return static_cast<picture *>(data)->width;
}

uint32_t picture_get_height(void *data)
{
	return static_cast<picture *>(data)->height;
}

/* Draws the picture as a plain sprite with the default effect, as an image source would. */
void picture_render(void *data, gs_effect_t *)
{
	auto *p = static_cast<picture *>(data);
	{
		std::lock_guard<std::mutex> lock(p->mutex);
		// Textures can only be made inside the graphics context, which the render already holds,
		// so set_waiting leaves the work to this point. A zero width or height leaves no texture,
		// and the source draws nothing.
		if (p->dirty) {
			drop_textures(p);
			if (p->waiting_width && p->waiting_height) {
				// Null data makes a texture of the right size with undefined content. The flags
				// are 0, not GS_DYNAMIC, so refillable stays false and a later show_rgba makes its
				// own texture.
				const uint8_t *rows = p->waiting.empty() ? nullptr : p->waiting.data();
				p->texture = gs_texture_create(p->waiting_width, p->waiting_height, p->waiting_format,
							       1, rows ? &rows : nullptr, 0);
			}
			/* The picture now lives on the GPU; keep no second copy. */
			std::vector<uint8_t>().swap(p->waiting);
			p->dirty = false;
		}
	}
	// Counted before the check for a texture, so a draw with nothing to show counts as well.
	p->draws++;
	gs_texture_t *texture = p->texture ? p->texture : p->image.texture;
	if (!texture)
		return;

	if (draw_begin)
		draw_begin();
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
	// The sprite takes the texture's own size, not p->width and p->height, which a set_waiting
	// since the lock was released may already have changed.
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, gs_texture_get_width(texture), gs_texture_get_height(texture));
	if (draw_end)
		draw_end();
}

gs_color_space picture_get_color_space(void *data, size_t, const gs_color_space *)
{
	return static_cast<picture *>(data)->space;
}

} // namespace

void register_picture(const options &opts)
{
	picture_id = opts.picture_id;
	draw_begin = opts.picture_draw_begin;
	draw_end = opts.picture_draw_end;

	obs_source_info info = {};
	info.id = picture_id.c_str();
	info.type = OBS_SOURCE_TYPE_INPUT;
	// With custom draw, libobs leaves the effect to picture_render, which runs its own loop over
	// the default effect.
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = picture_get_name;
	info.create = picture_create;
	info.destroy = picture_destroy;
	info.get_width = picture_get_width;
	info.get_height = picture_get_height;
	info.video_render = picture_render;
	info.video_get_color_space = picture_get_color_space;
	obs_register_source(&info);
}

obs_source_t *create_picture(const char *name, bool private_source)
{
	const char *id = picture_id.c_str();
	return private_source ? obs_source_create_private(id, name, nullptr)
			      : obs_source_create(id, name, nullptr, nullptr);
}

namespace {

// Bytes must be empty or fill the whole picture: 2x2 takes 16 bytes as GS_RGBA and 64 as
// GS_RGBA32F. A second call before the next draw replaces the first, whose picture is then never
// shown.
void set_waiting(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> bytes,
		 gs_color_format format, gs_color_space space)
{
	picture *p = of(source);
	std::lock_guard<std::mutex> lock(p->mutex);
	p->waiting = std::move(bytes);
	p->waiting_width = width;
	p->waiting_height = height;
	p->waiting_format = format;
	p->dirty = true;
	p->space = space;
	p->width = width;
	p->height = height;
}

} // namespace

void set_picture(obs_source_t *source, uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
{
	set_waiting(source, width, height, std::move(rgba), GS_RGBA, GS_CS_SRGB);
}

void set_float_picture(obs_source_t *source, uint32_t width, uint32_t height, std::vector<float> rgba,
		       gs_color_space space)
{
	std::vector<uint8_t> bytes(rgba.size() * sizeof(float));
	// An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
	if (!bytes.empty())
		memcpy(bytes.data(), rgba.data(), bytes.size());
	set_waiting(source, width, height, std::move(bytes), GS_RGBA32F, space);
}

bool show_rgba(obs_source_t *source, const uint8_t *rgba, uint32_t width, uint32_t height)
{
	picture *p = of(source);
	obs_enter_graphics();
	{
		std::lock_guard<std::mutex> lock(p->mutex);
		// Bytes still waiting are older than this frame; left dirty, the next draw would put them
		// in its place.
		p->dirty = false;
		std::vector<uint8_t>().swap(p->waiting);
		p->space = GS_CS_SRGB;
		const bool fits = p->texture && p->refillable && gs_texture_get_width(p->texture) == width &&
				  gs_texture_get_height(p->texture) == height;
		// With frames of one size, the first makes texture A, the second makes B as the spare and
		// swaps it in, the third refills A and swaps again.
		if (fits) {
			/* The other texture: a draw of the one shown may still be in the renderer's hands,
			 * and refilling that would wait for it. */
			const uint8_t *planes[] = {rgba};
			if (!p->spare)
				p->spare = gs_texture_create(width, height, GS_RGBA, 1, planes, GS_DYNAMIC);
			else
				gs_texture_set_image(p->spare, rgba, width * 4, false);
			// Without a spare the shown texture is refilled directly: the frame still appears, at
			// the cost of a possible wait.
			if (p->spare)
				std::swap(p->texture, p->spare);
			else
				gs_texture_set_image(p->texture, rgba, width * 4, false);
		} else {
			// Both textures go together, so a spare always has the size of the shown texture, and
			// the check above needs to look at only one.
			drop_textures(p);
			const uint8_t *planes[] = {rgba};
			p->texture = gs_texture_create(width, height, GS_RGBA, 1, planes, GS_DYNAMIC);
			p->refillable = p->texture != nullptr;
		}
	}
	const bool made = p->texture != nullptr;
	obs_leave_graphics();
	// On failure the reported size stays as it was, although the earlier picture is already gone.
	if (made) {
		p->width = width;
		p->height = height;
	}
	return made;
}

bool show_image(obs_source_t *source, gs_image_file_t &decoded)
{
	picture *p = of(source);
	obs_enter_graphics();
	gs_image_file_init_texture(&decoded);
	const bool made = decoded.texture != nullptr;
	// The earlier picture is dropped only once the new texture exists, so a failure leaves it on
	// show.
	if (made) {
		std::lock_guard<std::mutex> lock(p->mutex);
		p->dirty = false;
		std::vector<uint8_t>().swap(p->waiting);
		p->space = GS_CS_SRGB;
		drop_textures(p);
		p->image = decoded;
	} else {
		gs_image_file_free(&decoded);
	}
	// The struct copy shares its pointers with p->image; clearing the caller's copy leaves a
	// single owner and prevents a double free.
	decoded = {};
	obs_leave_graphics();
	if (made) {
		p->width = p->image.cx;
		p->height = p->image.cy;
	}
	return made;
}

uint64_t picture_draws(obs_source_t *source)
{
	return of(source)->draws;
}

gs_texture_t *picture_texture(obs_source_t *source)
{
	picture *p = of(source);
	return p->texture ? p->texture : p->image.texture;
}

obs_source_t *add_filter(obs_source_t *parent, const char *id, const char *name, const char *json)
{
	obs_data_t *settings = obs_data_create_from_json(json);
	obs_source_t *filter = obs_source_create(id, name, settings, nullptr);
	obs_data_release(settings);
	// The parent takes its own reference, so the caller still has to release the filter returned.
	if (filter && parent)
		obs_source_filter_add(parent, filter);
	return filter;
}

void update_settings(obs_source_t *source, const char *json)
{
	obs_data_t *settings = obs_data_create_from_json(json);
	// The new settings are applied over the current ones: keys missing from the JSON keep their
	// values.
	obs_source_update(source, settings);
	obs_data_release(settings);
}

} // namespace host
