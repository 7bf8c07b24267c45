#pragma once

/* The settings fuzz body, shared by the libFuzzer target and the corpus replay test. */

#include <cstddef>
#include <cstdint>

/* Starts libobs (no video) with a source of the fuzzed size and a filter attached to it. */
bool settings_fuzz_init();
void settings_fuzz_shutdown();
/* Runs one input; aborts with a message when an invariant breaks. */
void settings_fuzz_one(const uint8_t *data, size_t size);
