/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The link between the traced module and the test executable. The module's wrappers (see
 * wrappers.cpp) describe every libobs call the filter makes in a traced_call and hand it to
 * lensfold_calls_record(), which the test executable defines and exports; the module refers to
 * it weakly, so the traced module also loads into a host without the recorder. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct traced_call {
	const char *function; /* the libobs function, a static string */
	const char *name;     /* parameter, technique, file name or log message; null when none */
	const void *object;   /* the first handle argument (source, effect, parameter, buffer...) */
	const void *result;   /* the returned handle, or null */
	float values[2];      /* float argument, or the x and y of a vec2 */
	int64_t numbers[3];   /* integer arguments in order (format, flags, mode, start, count, pass, level) */
	int64_t returned;     /* integer or bool result */
};

/* Records one call; the record's strings are copied. */
void lensfold_calls_record(const struct traced_call *call);

/* Asks whether the wrapper of this function is to fail instead of forwarding. */
bool lensfold_calls_should_fail(const char *function);

#ifdef __cplusplus
}
#endif
