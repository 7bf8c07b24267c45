/* SPDX-License-Identifier: GPL-2.0-or-later */
#include "video-streams.h"

#include <algorithm>
#include <vector>

namespace {

int64_t area(const AVStream *s)
{
	// A size that is unset or negative counts as 0, and widening before the multiplication keeps
	// large pictures from overflowing int.
	return int64_t(std::max(s->codecpar->width, 0)) * std::max(s->codecpar->height, 0);
}

AVRational rate(const AVStream *s)
{
	return s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
}

} // namespace

video_streams find_video_streams(const AVFormatContext *format, int preferred,
				 const std::function<bool(const AVStream *)> &usable)
{
	std::vector<int> videos;
	for (unsigned i = 0; i < format->nb_streams; i++) {
		const AVStream *s = format->streams[i];
		if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
		    (!usable || usable(s)))
			videos.push_back(int(i));
	}
	video_streams found;
	if (videos.empty())
		return found;
	const bool preferred_usable = std::find(videos.begin(), videos.end(), preferred) != videos.end();
	int main = preferred_usable ? preferred : videos.front();
	// Strictly larger wins, so a tie keeps the stream chosen above: of two 3840x3840 tracks with
	// preferred 1, main stays 1 even though 0 is seen first.
	for (const int i : videos)
		if (area(format->streams[i]) > area(format->streams[main]))
			main = i;
	found.main = main;
	const AVStream *m = format->streams[main];
	std::vector<int> twins;
	for (const int i : videos) {
		const AVStream *s = format->streams[i];
		if (i != main && s->codecpar->width == m->codecpar->width &&
		    s->codecpar->height == m->codecpar->height && !av_cmp_q(rate(s), rate(m)))
			twins.push_back(i);
	}
	// Tracks of unknown size would match one another at area 0, hence the check. The lower index
	// becomes main whichever was preferred: main 1 with twin 0 gives main 0, lens 1.
	if (twins.size() == 1 && area(m) > 0) {
		found.main = std::min(main, twins[0]);
		found.lens = std::max(main, twins[0]);
	}
	return found;
}
