/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Which way the filter reaches the picture libobs drew for it: straight from libobs's own
 * render target under the libobs build it was compiled against, by a copy otherwise. The
 * choice is logged once, when the module loads, never per frame. */

#include "host-fixture.h"

#include <string>

namespace {

#ifdef LENSFOLD_EXPECT_PUBLIC_PATH
constexpr int expected_notices = 1;
#else
constexpr int expected_notices = 0;
#endif

class render_path : public filtered_input_test {};

int path_notices()
{
	int n = 0;
	for (const std::string &line : obs_host::log_lines())
		n += line.rfind("[Lensfold] libobs ", 0) == 0 &&
		     line.find("copying the filter input") != std::string::npos;
	return n;
}

TEST_F(render_path, fallback_is_announced_once_not_per_frame)
{
	attach(64, 32, R"({"vformat":"erp"})");
	for (int frame = 0; frame < 5; frame++) {
		obs_host::render(input);
		ASSERT_TRUE(obs_host::wait_ticks(1));
	}
	EXPECT_EQ(path_notices(), expected_notices);
}

} // namespace
