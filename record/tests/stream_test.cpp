// The recorder's reading of the tool's stream: the header grammar, frames however
// reads split them, and the WAV file.
#include "record/record.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

static std::vector<float> heard;	// what the sink received, in order

static void
keep(const float *lr, size_t n)
{
	heard.insert(heard.end(), lr, lr + 2 * n);
}

struct good {
	const char *line;
	int64_t rate;
	uint64_t own;
};

TEST(header, accepts)
{
	static const good cases[] = {
		{"{\"rate\":48000,\"own\":2}\n", 48000, 2},
		{"{\"rate\":44100,\"own\":0}\n", 44100, 0},
		{"{\"rate\":0,\"own\":1}\n", 0, 1},
		{"{\"rate\":-7,\"own\":1}\n", -7, 1},
		{"{\"rate\":9223372036854775807,\"own\":18446744073709551615}\n", INT64_MAX, UINT64_MAX},
		{"{\"rate\":-9223372036854775808,\"own\":3}\n", INT64_MIN, 3},
	};
	for (const good &c : cases) {
		streamstart(keep);
		ASSERT_EQ(parsehdr(c.line, strlen(c.line)), 0) << c.line;
		EXPECT_EQ(rate, c.rate) << c.line;
		EXPECT_EQ(own, c.own) << c.line;
	}
}

TEST(header, rejects)
{
	static const char *cases[] = {
		"{\"rate\":48000,\"own\":2}",
		"{\"rate\":48000,\"own\":2}\r\n",
		"{\"rate\":48000, \"own\":2}\n",
		"{ \"rate\":48000,\"own\":2}\n",
		"{\"own\":2,\"rate\":48000}\n",
		"{\"rate\":048000,\"own\":2}\n",
		"{\"rate\":48000,\"own\":02}\n",
		"{\"rate\":48000.5,\"own\":2}\n",
		"{\"rate\":+48000,\"own\":2}\n",
		"{\"rate\":-,\"own\":2}\n",
		"{\"rate\":,\"own\":2}\n",
		"{\"rate\":48000,\"own\":-1}\n",
		"{\"rate\":48000,\"own\":}\n",
		"{\"rate\":48000,\"own\":2,\"x\":1}\n",
		"{\"rate\":9223372036854775808,\"own\":0}\n",
		"{\"rate\":-9223372036854775809,\"own\":0}\n",
		"{\"rate\":48000,\"own\":18446744073709551616}\n",
		"{\"Rate\":48000,\"own\":2}\n",
		"\n",
	};
	for (const char *c : cases) {
		streamstart(keep);
		EXPECT_EQ(parsehdr(c, strlen(c)), -1) << c;
		EXPECT_NE(strstr(hdrerr, "not a valid stream header"), nullptr) << c;
	}
}

// The error shows what came, escaped, so that a stray byte is visible.
TEST(header, errorquotes)
{
	const char line[] = "{\"rate\":4\x01" "8}\n";

	streamstart(keep);
	ASSERT_EQ(gather(line, sizeof line - 1), -1);
	EXPECT_STREQ(hdrerr, "not a valid stream header: \"{\\\"rate\\\":4\\x018}\\n\"");
}

TEST(header, bounded)
{
	std::string s(200, 'x');

	streamstart(keep);
	EXPECT_EQ(gather(s.data(), s.size()), -1);
	EXPECT_NE(strstr(hdrerr, "no stream header line within 64 bytes"), nullptr);
	EXPECT_FALSE(hdrdone);
}

// A header, then frames k, -k.
static std::string
stream(int frames)
{
	std::string s = "{\"rate\":48000,\"own\":1}\n";

	for (int k = 0; k < frames; k++) {
		float f[2] = {(float)k, -(float)k};
		s.append((const char *)f, 8);
	}
	return s;
}

static void
expectcounter(int frames, const std::string &what)
{
	ASSERT_EQ(heard.size(), (size_t)(2 * frames)) << what;
	for (int k = 0; k < frames; k++) {
		ASSERT_EQ(heard[2 * k], (float)k) << what << " frame " << k;
		ASSERT_EQ(heard[2 * k + 1], -(float)k) << what << " frame " << k;
	}
}

// Reads of every size from 1 byte up, and larger than the sink's chunk.
TEST(frames, anysplit)
{
	std::string s = stream(5000);

	for (size_t step : {1, 2, 3, 5, 7, 8, 9, 13, 23, 24, 25, 4099, 40000, 65536}) {
		heard.clear();
		streamstart(keep);
		for (size_t i = 0; i < s.size(); i += step)
			ASSERT_EQ(gather(s.data() + i, std::min(step, s.size() - i)), 0);
		EXPECT_EQ(rate, 48000);
		EXPECT_EQ(own, 1u);
		expectcounter(5000, "step " + std::to_string(step));
	}
}

// Two reads, split at each byte of the header and the first frames.
TEST(frames, everycut)
{
	std::string s = stream(4);

	for (size_t cut = 0; cut <= s.size(); cut++) {
		heard.clear();
		streamstart(keep);
		ASSERT_EQ(gather(s.data(), cut), 0);
		ASSERT_EQ(gather(s.data() + cut, s.size() - cut), 0);
		expectcounter(4, "cut " + std::to_string(cut));
	}
}

TEST(frames, partialheld)
{
	std::string s = stream(2);

	heard.clear();
	streamstart(keep);
	ASSERT_EQ(gather(s.data(), s.size() - 3), 0);
	EXPECT_TRUE(hdrdone);
	EXPECT_EQ(heard.size(), 2u);
}

static uint32_t
le32(const std::string &b, size_t at)
{
	const unsigned char *p = (const unsigned char *)b.data() + at;
	return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

static std::string
slurp(const char *path)
{
	std::string b;
	char buf[4096];
	int fd = open(path, O_RDONLY);
	ssize_t n;

	while ((n = read(fd, buf, sizeof buf)) > 0)
		b.append(buf, (size_t)n);
	close(fd);
	return b;
}

// A temporary file that goes however the test ends, an assertion's early return included.
struct scratch {
	char path[32] = "/tmp/wavtestXXXXXX";
	int fd = mkstemp(path);
	~scratch() { if (fd >= 0) unlink(path); }
};

// The sizes are right after each patch, and the data follows the header unchanged.
TEST(wav, sizes)
{
	scratch tmp;
	char *path = tmp.path;
	int t = tmp.fd;
	float f[6] = {0.5f, -0.5f, 1, -1, 0.25f, 2};

	ASSERT_GE(t, 0);
	close(t);
	ASSERT_EQ(wavopen(path, 44100, 0), 0);
	EXPECT_EQ(slurp(path).size(), 0u);		// nothing before the first frames
	ASSERT_EQ(wavput(f, 3), 0);
	std::string b = slurp(path);
	ASSERT_EQ(b.size(), 58u + 24);
	EXPECT_EQ(b.substr(0, 4), "RIFF");
	EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
	EXPECT_EQ(le32(b, 16), 18u);
	EXPECT_EQ(le32(b, 20), 3u | 2u << 16);		// IEEE float, stereo
	EXPECT_EQ(le32(b, 24), 44100u);
	EXPECT_EQ(le32(b, 28), 8u * 44100);
	EXPECT_EQ(le32(b, 32), 8u | 32u << 16);		// block align, bits
	EXPECT_EQ(b.substr(38, 4), "fact");
	EXPECT_EQ(b.substr(50, 4), "data");
	EXPECT_EQ(le32(b, 54), 0u);		// the sizes wait for the patch

	ASSERT_EQ(wavpatch(), 0);
	b = slurp(path);
	ASSERT_EQ(b.size(), 58u + 24);
	EXPECT_EQ(le32(b, 4), 50u + 24);
	EXPECT_EQ(le32(b, 46), 3u);
	EXPECT_EQ(le32(b, 54), 24u);
	EXPECT_EQ(memcmp(b.data() + 58, f, 24), 0);

	ASSERT_EQ(wavput(f, 1), 0);
	ASSERT_EQ(wavpatch(), 0);
	b = slurp(path);
	EXPECT_EQ(le32(b, 4), 50u + 32);
	EXPECT_EQ(le32(b, 46), 4u);
	EXPECT_EQ(le32(b, 54), 32u);
}

// A FIFO is refused at once, with a reader or without, instead of blocking in open.
TEST(wav, fifo)
{
	char dir[] = "/tmp/wavfifoXXXXXX";
	std::string path;
	int rd;

	ASSERT_NE(mkdtemp(dir), nullptr);
	path = std::string(dir) + "/f";
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	EXPECT_EQ(seekable(path.c_str()), 0);
	EXPECT_EQ(wavopen(path.c_str(), 48000, 0), ESPIPE);
	rd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(rd, 0);
	EXPECT_EQ(wavopen(path.c_str(), 48000, 0), ESPIPE);
	EXPECT_EQ(wavclose(), 0);
	close(rd);
	unlink(path.c_str());
	rmdir(dir);
}

// A write that stops inside a frame (here at a file size limit) leaves a file cut
// back to its whole frames, with sizes to match.
TEST(wav, cutback)
{
	scratch tmp;
	char *path = tmp.path;
	int t = tmp.fd;
	float f[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	struct rlimit was, lim;
	void (*xfsz)(int) = signal(SIGXFSZ, SIG_IGN);

	ASSERT_GE(t, 0);
	close(t);
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
	ASSERT_EQ(wavopen(path, 48000, 0), 0);
	lim = was;
	lim.rlim_cur = 58 + 8 * 3 + 5;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
	EXPECT_EQ(wavput(f, 5), EFBIG);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
	signal(SIGXFSZ, xfsz);
	EXPECT_EQ(wavframes(), 3u);
	EXPECT_EQ(wavclose(), 0);
	std::string b = slurp(path);
	ASSERT_EQ(b.size(), 58u + 24);
	EXPECT_EQ(le32(b, 4), 50u + 24);
	EXPECT_EQ(le32(b, 46), 3u);
	EXPECT_EQ(le32(b, 54), 24u);
	EXPECT_EQ(memcmp(b.data() + 58, f, 24), 0);
}

// What the output was before the recording stays until the first frames: a start that
// fails drops a file it created and leaves one that was there as it was.
TEST(wav, drop)
{
	char dir[] = "/tmp/wavdropXXXXXX";
	float f[2] = {0.5f, -0.5f};

	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string old = std::string(dir) + "/old.wav", made = std::string(dir) + "/new.wav";
	int t = open(old.c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(t, 0);
	ASSERT_EQ(write(t, "old contents", 12), 12);
	close(t);

	ASSERT_EQ(wavopen(old.c_str(), 48000, 0), 0);
	wavdrop();
	EXPECT_EQ(slurp(old.c_str()), "old contents");
	ASSERT_EQ(wavopen(made.c_str(), 48000, 0), 0);
	wavdrop();
	EXPECT_NE(access(made.c_str(), F_OK), 0);

	// Replaced by the first frames, and a recording of none is still a WAV file.
	ASSERT_EQ(wavopen(old.c_str(), 48000, 0), 0);
	ASSERT_EQ(wavput(f, 1), 0);
	EXPECT_EQ(wavclose(), 0);
	EXPECT_EQ(slurp(old.c_str()).size(), 58u + 8);
	ASSERT_EQ(wavopen(made.c_str(), 48000, 0), 0);
	EXPECT_EQ(wavclose(), 0);
	EXPECT_EQ(slurp(made.c_str()).substr(0, 4), "RIFF");
	EXPECT_EQ(slurp(made.c_str()).size(), 58u);
	unlink(old.c_str());
	unlink(made.c_str());
	rmdir(dir);
}

// A fresh file is only ever a new one: a taken name, a link (even one to nothing)
// gives EEXIST and changes nothing.
TEST(wav, fresh)
{
	char dir[] = "/tmp/wavfreshXXXXXX";

	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string d = dir, file = d + "/a.wav", link = d + "/b.wav", dangling = d + "/c.wav";
	int t = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(t, 0);
	close(t);
	ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
	ASSERT_EQ(symlink((d + "/nothing").c_str(), dangling.c_str()), 0);

	for (const std::string &p : {file, link, dangling})
		EXPECT_EQ(wavopen(p.c_str(), 48000, 1), EEXIST) << p;
	EXPECT_EQ(slurp(file.c_str()).size(), 0u);
	EXPECT_NE(access((d + "/nothing").c_str(), F_OK), 0);
	ASSERT_EQ(wavopen((d + "/d.wav").c_str(), 48000, 1), 0);
	EXPECT_EQ(wavclose(), 0);
	for (const char *n : {"/a.wav", "/b.wav", "/c.wav", "/d.wav"})
		unlink((d + n).c_str());
	rmdir(dir);
}
