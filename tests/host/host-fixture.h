/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

#include "obs-host.h"
#include "lensfold.h"

#include <gtest/gtest.h>
#include <obs.hpp>

using namespace lensfold;

/* One libobs per test: started with the given module and data, shut down afterwards with a
 * check that libobs's allocation count is back to zero. */
class host_test : public ::testing::Test {
protected:
	virtual obs_host::options host_options()
	{
		obs_host::options opts = obs_host::default_options();
#ifdef LENSFOLD_MODULE_UNDER_TEST
		opts.module_path = LENSFOLD_MODULE_UNDER_TEST;
#endif
		return opts;
	}

	void SetUp() override
	{
		ASSERT_TRUE(obs_host::start(host_options()));
	}

	void TearDown() override
	{
		release_sources();
		EXPECT_EQ(obs_host::stop(), 0) << "libobs allocations left after shutdown";
	}

	/* Tests release their sources here, before shutdown. */
	virtual void release_sources() {}
};

/* A test input with a lensfold filter on it, both released before shutdown. */
class filtered_input_test : public host_test {
protected:
	OBSSourceAutoRelease input;
	OBSSourceAutoRelease filter;

	void release_sources() override
	{
		if (input && filter)
			obs_source_filter_remove(input, filter);
		filter = nullptr;
		input = nullptr;
	}

	/* Creates the input (showing picture, when given) and the filter with its settings, and
	 * waits until the filter has ticked with them. */
	void attach(uint32_t width, uint32_t height, const char *settings, std::vector<uint8_t> picture = {})
	{
		input = obs_host::create_input("input", width, height);
		if (!picture.empty())
			obs_host::set_input_picture(input, width, height, std::move(picture));
		filter = obs_host::add_filter(input, settings);
		ASSERT_NE(filter.Get(), nullptr);
		ASSERT_TRUE(obs_host::wait_ticks(3));
	}

	lensfold_data *record() { return static_cast<lensfold_data *>(obs_obj_get_data(filter)); }
};
