/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A fixed set of threads that run one job at a time: the job's tasks 0 .. count - 1, taken in
 * turn by whichever thread is free, the caller's among them. Nothing is allocated per job. */

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace remap_engine {

struct thread_pool {
	std::vector<std::thread> threads;
	std::mutex mutex;
	std::condition_variable wake, finished;
	uint64_t generation = 0;
	bool stopping = false;
	/* The job being run. */
	void (*task)(void *context, uint32_t index) = nullptr;
	void *context = nullptr;
	uint32_t count = 0;
	std::atomic<uint32_t> next{0};
	uint32_t busy = 0; /* workers still in the job */
};

/* The cores the process may run on. */
unsigned usable_cores();
/* Starts threads - 1 workers (the caller is the last); 0: one per usable core. */
void start_pool(thread_pool &pool, unsigned threads);
void stop_pool(thread_pool &pool);
/* Which of the pool's threads runs the calling task: 0 the caller of run_tasks, 1 .. threads - 1
 * the workers; so a task can use buffers of its thread's own, made once with the pool. */
unsigned worker_index();
/* Runs task(context, i) for every i below count, returning when all are done. */
void run_tasks(thread_pool &pool, void (*task)(void *, uint32_t), void *context, uint32_t count);

} // namespace remap_engine
