/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Counts the process's heap allocations when preloaded (LD_PRELOAD): every malloc, calloc,
 * realloc and aligned allocation, in total and per thread, forwarded to glibc's own allocator.
 * A program reads the counts through malloc_count_total() and malloc_count_thread(), which it
 * finds with dlsym; without the preload they are simply absent. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static atomic_llong total;
static __thread long long mine;

static void count(void)
{
	atomic_fetch_add_explicit(&total, 1, memory_order_relaxed);
	mine++;
}

__attribute__((visibility("default"))) long long malloc_count_total(void)
{
	return atomic_load_explicit(&total, memory_order_relaxed);
}

__attribute__((visibility("default"))) long long malloc_count_thread(void)
{
	return mine;
}

void *malloc(size_t size)
{
	count();
	return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
	count();
	return __libc_calloc(n, size);
}

void *realloc(void *ptr, size_t size)
{
	count();
	return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
	count();
	return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
	if (alignment < sizeof(void *) || (alignment & (alignment - 1)))
		return EINVAL;
	count();
	void *p = __libc_memalign(alignment, size);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}
