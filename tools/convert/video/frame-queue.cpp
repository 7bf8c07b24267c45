/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "frame-queue.h"

// Queue state changes only under the queue's mutex, and each change wakes all waiters on the one
// condition variable, since producer and consumer both wait there and recheck their own condition.
bool queue_push(frame_queue &q, stage_item &&item)
{
	std::unique_lock<std::mutex> lock(q.mutex);
	const bool frame = !item.packet;
	// Packets skip the capacity wait: with capacity 2 and two frames queued, a packet still enters
	// while a third frame blocks.
	q.changed.wait(lock, [&] { return q.aborted || !frame || q.frames < q.capacity; });
	if (q.aborted) {
		item = {};
		return false;
	}
	q.frames += frame;
	q.items.push_back(std::move(item));
	q.changed.notify_all();
	return true;
}

bool queue_pop(frame_queue &q, stage_item &item)
{
	std::unique_lock<std::mutex> lock(q.mutex);
	q.changed.wait(lock, [&] { return q.aborted || q.ended || !q.items.empty(); });
	// After an end, items are handed out until none is left.
	if (q.aborted || q.items.empty())
		return false;
	item = std::move(q.items.front());
	q.items.pop_front();
	q.frames -= !item.packet;
	q.changed.notify_all();
	return true;
}

void queue_end(frame_queue &q)
{
	std::lock_guard<std::mutex> lock(q.mutex);
	q.ended = true;
	q.changed.notify_all();
}

void queue_abort(frame_queue &q)
{
	std::lock_guard<std::mutex> lock(q.mutex);
	q.aborted = true;
	q.items.clear();
	q.frames = 0;
	q.changed.notify_all();
}

std::vector<uint8_t> pool_take(buffer_pool &pool)
{
	std::lock_guard<std::mutex> lock(pool.mutex);
	// An empty vector means nothing is spare; a reused buffer keeps its old size and contents.
	if (pool.spare.empty())
		return {};
	std::vector<uint8_t> buffer = std::move(pool.spare.back());
	pool.spare.pop_back();
	return buffer;
}

void pool_return(buffer_pool &pool, std::vector<uint8_t> &&buffer)
{
	std::lock_guard<std::mutex> lock(pool.mutex);
	pool.spare.push_back(std::move(buffer));
}
