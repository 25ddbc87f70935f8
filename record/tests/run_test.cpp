// The recorder's own bookkeeping around the tool: waiting for it, and the names of
// the files a recording goes on in.
#include "record/record.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// The tool's status, once it has one: EAGAIN while it runs, never a wait.
static int
settled(pid_t pid, int *st)
{
	int e;

	for (int i = 0; (e = reap(pid, st)) == EAGAIN; i++) {
		if (i == 10000) {
			ADD_FAILURE() << "no status 10 s after the child's exit";
			break;
		}
		usleep(1000);
	}
	return e;
}

// A child that lives is not waited for; one that is reaped elsewhere (SIGCHLD
// ignored) gives an error at once, not a loop that retries it.
TEST(reap, running)
{
	int st = 0, p[2];
	pid_t pid;
	char c;

	ASSERT_EQ(pipe(p), 0);
	pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		close(p[1]);
		(void)!read(p[0], &c, 1);
		_exit(7);
	}
	close(p[0]);
	EXPECT_EQ(reap(pid, &st), EAGAIN);
	close(p[1]);
	ASSERT_EQ(settled(pid, &st), 0);
	EXPECT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 7);
	EXPECT_EQ(reap(pid, &st), ECHILD);
}

TEST(reap, ignoredchld)
{
	int st = 0;
	pid_t pid;

	signal(SIGCHLD, SIG_IGN);
	pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(0);
	EXPECT_EQ(settled(pid, &st), ECHILD);
	signal(SIGCHLD, SIG_DFL);
}

struct names {
	const char *path;
	int n;
	const char *want;
};

TEST(nextname, beforeextension)
{
	static const names cases[] = {
		{"capture.wav", 2, "capture-2.wav"},
		{"capture.wav", 13, "capture-13.wav"},
		{"capture", 2, "capture-2"},
		{"a.b/capture", 3, "a.b/capture-3"},
		{"a.b/c.d.wav", 2, "a.b/c.d-2.wav"},
		{".wav", 2, ".wav-2"},
		{"out/.hidden.wav", 2, "out/.hidden-2.wav"},
		{"/tmp/x.", 2, "/tmp/x-2."},
	};
	char b[PATH_MAX];

	for (const names &c : cases) {
		ASSERT_EQ(nextname(b, sizeof b, c.path, c.n), 0) << c.path;
		EXPECT_STREQ(b, c.want) << c.path;
	}
}

TEST(nextname, toolong)
{
	char b[12];

	EXPECT_EQ(nextname(b, sizeof b, "capture.wav", 2), -1);
	EXPECT_EQ(nextname(b, sizeof b, "captur.wav", 2), -1);
	EXPECT_EQ(nextname(b, sizeof b, "captu.wav", 2), 0);
	EXPECT_STREQ(b, "captu-2.wav");
}
