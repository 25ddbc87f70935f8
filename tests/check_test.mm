// A zero status lets start-up go on without a word.
#include "lifecycle/tap.h"
#include "check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

TEST(check, zero)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	int saved = dup(2);
	dup2(p[1], 2);
	check(0, "The tap device");
	dup2(saved, 2);
	close(saved);
	close(p[1]);
	char b[64];
	EXPECT_EQ(read(p[0], b, sizeof b), 0) << "something was written to standard error";
	close(p[0]);
}

// The failing path itself, text and status, in this process: the e2e tests see it through the tool.
TEST(check, fails)
{
	EXPECT_EXIT(check(-2147483647 - 1, "The tap device"), testing::ExitedWithCode(1),
	    "^The tap device failed \\(error -2147483648\\)\n$");
	EXPECT_EXIT(check(1, "Starting the tap"), testing::ExitedWithCode(1),
	    "^Starting the tap failed \\(error 1\\)\n$");
}
