/* SPDX-License-Identifier: GPL-2.0-or-later */
/* libFuzzer entry points for the settings fuzz body. */

#include "settings-fuzz.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (!settings_fuzz_init())
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	settings_fuzz_one(data, size);
	return 0;
}
