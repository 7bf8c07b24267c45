/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "thread-pool.h"

#include <sched.h>

#include <algorithm>

namespace remap_engine {

namespace {

thread_local unsigned this_worker = 0;

void take_tasks(thread_pool &pool)
{
	for (;;) {
		const uint32_t i = pool.next.fetch_add(1, std::memory_order_relaxed);
		if (i >= pool.count)
			return;
		pool.task(pool.context, i);
	}
}

void worker(thread_pool &pool, unsigned index)
{
	this_worker = index;
	uint64_t seen = 0;
	for (;;) {
		{
			std::unique_lock<std::mutex> lock(pool.mutex);
			pool.wake.wait(lock, [&] { return pool.stopping || pool.generation != seen; });
			if (pool.stopping)
				return;
			seen = pool.generation;
		}
		take_tasks(pool);
		std::lock_guard<std::mutex> lock(pool.mutex);
		if (--pool.busy == 0)
			pool.finished.notify_one();
	}
}

} // namespace

unsigned usable_cores()
{
	/* The cores this process may run on (taskset, a container's cpuset), not all the machine's:
	 * a pool larger than them has a band waiting on a thread that is not running at the end of
	 * every job. */
	cpu_set_t set;
	CPU_ZERO(&set);
	const unsigned n = sched_getaffinity(0, sizeof(set), &set) == 0 ? unsigned(CPU_COUNT(&set))
									: std::thread::hardware_concurrency();
	return std::max(n, 1u);
}

void start_pool(thread_pool &pool, unsigned threads)
{
	if (threads == 0)
		threads = usable_cores();
	for (unsigned i = 1; i < threads; i++)
		pool.threads.emplace_back(worker, std::ref(pool), i);
}

void stop_pool(thread_pool &pool)
{
	{
		std::lock_guard<std::mutex> lock(pool.mutex);
		pool.stopping = true;
	}
	pool.wake.notify_all();
	for (std::thread &t : pool.threads)
		t.join();
	pool.threads.clear();
}

unsigned worker_index()
{
	return this_worker;
}

void run_tasks(thread_pool &pool, void (*task)(void *, uint32_t), void *context, uint32_t count)
{
	{
		std::lock_guard<std::mutex> lock(pool.mutex);
		pool.task = task;
		pool.context = context;
		pool.count = count;
		pool.next.store(0, std::memory_order_relaxed);
		pool.busy = uint32_t(pool.threads.size());
		pool.generation++;
	}
	pool.wake.notify_all();
	take_tasks(pool);
	std::unique_lock<std::mutex> lock(pool.mutex);
	pool.finished.wait(lock, [&] { return pool.busy == 0; });
}

} // namespace remap_engine
