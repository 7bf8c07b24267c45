/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The code the renderer leaves loaded after libobs has shut down. Mesa's llvmpipe loads LLVM,
 * which is linked never to be unloaded (-z nodelete), so tens of megabytes of its code stay
 * resident after the OpenGL context is gone and would count towards the conversion's peak. */

#include <cstddef>
#include <set>
#include <string>

/* The files mapped into this process now. */
std::set<std::string> mapped_files();

/* Gives back the resident pages of the files mapped since before that stay mapped: their
 * read-only mappings that no page of was written (code and constants, not relocated data), which
 * the kernel reads from the file again should they be run. Returns the bytes given back. */
size_t release_loaded_code(const std::set<std::string> &before);
