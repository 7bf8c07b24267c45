/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The hand-over between the stages of a video conversion (decoding, the filter, encoding), each in
 * a thread of its own: items in input order, frames and the packets of copied streams between
 * them, and the frame buffers going round, so that memory stays bounded however long the video. */

#include "av-owners.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

/* A decoded frame (RGBA, then the filtered RGBA in the same buffer; or, for the CPU engine, the
 * decoded YUV frame, then the resampled one), or a packet of another stream (frame empty). */
struct stage_item {
	std::vector<uint8_t> rgba;
	int64_t pts = 0;
	int64_t duration = 0;
	packet_ptr packet;
	frame_ptr yuv; /* the CPU engine's frames instead of rgba: decoded, then resampled */
};

struct frame_queue {
	std::mutex mutex;
	std::condition_variable changed;
	std::deque<stage_item> items;
	size_t frames = 0;    /* frames among items; packets do not count against the capacity */
	size_t capacity = 2;  /* frames */
	bool ended = false;   /* the producer is done: what is left is still taken */
	bool aborted = false; /* a stage failed: everything stops */
};

/* Adds an item, waiting while capacity frames are queued. False once the queue is aborted (the
 * item is dropped then). */
bool queue_push(frame_queue &q, stage_item &&item);
/* Takes the oldest item, waiting for one. False at the end or once aborted. */
bool queue_pop(frame_queue &q, stage_item &item);
void queue_end(frame_queue &q);
/* Stops both sides and drops the items still queued. */
void queue_abort(frame_queue &q);

/* Frame buffers returned by the last stage for the first to fill again, instead of fresh
 * allocations whose pages the kernel clears each time. */
struct buffer_pool {
	std::mutex mutex;
	std::vector<std::vector<uint8_t>> spare;
};

std::vector<uint8_t> pool_take(buffer_pool &pool);
void pool_return(buffer_pool &pool, std::vector<uint8_t> &&buffer);
