/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* --detect-circles: the lens circles of INPUT's first picture, printed as settings for
 * --settings. */

#include "frames.h"

/* Finds the circles in f's input as decoded and prints them per lens as JSON on stdout (with
 * swapped lenses the left lens's circle is the right half's), with a summary on stderr. Returns an
 * exit status. */
int detect_circles(const frame &f, bool allow_damaged, bool swapped);
