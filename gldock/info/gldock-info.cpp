/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Sets up the context through gldock the way the capture-and-encoding application does, shows
   what tessaro_proc received, renders one cleared frame through it and tears everything down.
   With --time N it also runs N more init/free cycles and prints the median durations. */
#include "gldock.h"
#include "tessaro-probe.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

static double milliseconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

static double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static const char *profile_name(int mask)
{
	if (mask & GL_CONTEXT_CORE_PROFILE_BIT)
		return "core";
	if (mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT)
		return "compatibility";
	return "none";
}

/* Runs init/free `cycles` times and prints the median of each. */
static void time_cycles(int cycles)
{
	std::vector<double> init_ms, free_ms;
	for (int i = 0; i < cycles; i++) {
		auto start = std::chrono::steady_clock::now();
		init_opengl();
		init_ms.push_back(milliseconds_since(start));
		start = std::chrono::steady_clock::now();
		free_opengl();
		free_ms.push_back(milliseconds_since(start));
		/* Untimed pause: the Xvfb on these machines refuses X connections that follow each
		   other without one, and each init_opengl opens a connection. */
		usleep(10000);
	}
	printf("cycles:    %d\n", cycles);
	printf("init ms:   %.2f (median)\n", median(init_ms));
	printf("free ms:   %.2f (median)\n", median(free_ms));
}

int main(int argc, char **argv)
{
	int cycles = 0;
	if (argc == 3 && strcmp(argv[1], "--time") == 0) {
		cycles = atoi(argv[2]);
	} else if (argc != 1) {
		fprintf(stderr, "usage: %s [--time CYCLES]\n", argv[0]);
		return 2;
	}

	printf("clock:     %lld us\n", (long long)timeMicroseconds());
	init_opengl();

	tsr_gl_facts facts;
	if (!tsr_probe_gl_facts(&facts)) {
		fprintf(stderr, "gldock-info: cannot query the context through the resolver\n");
		return 1;
	}
	printf("vendor:    %s\n", facts.vendor);
	printf("renderer:  %s\n", facts.renderer);
	printf("version:   %s\n", facts.version);
	printf("profile:   %s (mask 0x%x)\n", profile_name(facts.profile_mask), facts.profile_mask);

	/* 0.2, 0.4 and 0.6 scale to exactly 51, 102 and 153 in eight bits. */
	const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
	unsigned char pixel[4];
	if (!tsr_probe_clear_and_read(colour, pixel)) {
		fprintf(stderr, "gldock-info: cannot render through the resolver\n");
		return 1;
	}
	printf("pixel:     %u %u %u %u\n", pixel[0], pixel[1], pixel[2], pixel[3]);
	free_opengl();

	if (cycles > 0)
		time_cycles(cycles);
	printf("clock:     %lld us\n", (long long)timeMicroseconds());
	return 0;
}
