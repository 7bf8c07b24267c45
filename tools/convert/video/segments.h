/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* A time range of a video input (--from, --to): its frames decoded from the key frame at or
 * before the range's start, those before it dropped, reading stopped at its end; the packets of
 * the other streams taken by their own times. The times are those the whole conversion gives, so
 * that the segments of consecutive ranges join into the whole conversion, frame for frame. */

#include "options.h"
#include "video-input.h"

#include <functional>
#include <string>

/* Whether the range is the whole video. */
bool whole_range(const time_range &range);

/* " from 1.000 s to 2.000 s", " from 1.000 s", " up to 2.000 s", or "" for the whole video. */
std::string range_text(const time_range &range);

/* Positions in, just opened, at the key frame at or before range.from (a stream without
 * timestamps is read from its start) and estimates in.expected_frames for the range. Returns an
 * exit status and the reason. */
int start_range(video_input &in, const time_range &range, std::string &error);

/* read_video_frame within range: the next frame whose time is in it, 0 after the last one (once
 * the packets of the other streams up to the range's end are handed on), -1 on failure. Packets
 * of other streams go to other_packet only when their times are in the range. */
int read_range_frame(video_input &in, const time_range &range, video_frame &out,
		     const std::function<bool(AVPacket *)> &other_packet, std::string &error);
