/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The settings fuzz body, shared by the libFuzzer target and the corpus replay test. */

#include <cstddef>
#include <cstdint>

/* Quietens the log; libobs itself is not started: the body needs only its data and memory calls. */
bool settings_fuzz_init();
void settings_fuzz_shutdown();
/* Runs one input; aborts with a message when an invariant breaks. */
void settings_fuzz_one(const uint8_t *data, size_t size);
