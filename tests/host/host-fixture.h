#pragma once

#include "obs-host.h"

#include <gtest/gtest.h>
#include <obs.hpp>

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
