// The output: a 32-bit float stereo WAV file whose sizes are kept current, or raw
// frames on standard output.
#include "record/record.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

enum { HDRLEN = 58 };			// RIFF, fmt (18 bytes), fact and data chunk headers

uint64_t wavmax = (0xffffffffULL - HDRLEN) / 8;	// the RIFF size field bounds the data

static int fd = -1;			// the output
static int raw;				// 1 for frames on standard output, no WAV header
static uint64_t put;			// frames written so far

static void
le16(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
}

static void
le32(unsigned char *p, uint32_t v)
{
	le16(p, v);
	le16(p + 2, v >> 16);
}

// Writes all of p; returns 0 or the errno.
static int
full(const void *p, size_t n)
{
	const char *s = (const char *)p;

	while (n > 0) {
		ssize_t k = write(fd, s, n);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			return k < 0 ? errno : EIO;
		s += k;
		n -= (size_t)k;
	}
	return 0;
}

// The whole header for the frames written so far. WAVE_FORMAT_IEEE_FLOAT needs
// the fact chunk; the three sizes are what wavpatch rewrites.
static void
header(unsigned char *h, uint32_t r)
{
	uint32_t data = (uint32_t)(8 * put);

	memcpy(h, "RIFF", 4);
	le32(h + 4, HDRLEN - 8 + data);
	memcpy(h + 8, "WAVEfmt ", 8);
	le32(h + 16, 18);
	le16(h + 20, 3);		// WAVE_FORMAT_IEEE_FLOAT
	le16(h + 22, 2);
	le32(h + 24, r);
	le32(h + 28, 8 * r);
	le16(h + 32, 8);
	le16(h + 34, 32);
	le16(h + 36, 0);
	memcpy(h + 38, "fact", 4);
	le32(h + 42, 4);
	le32(h + 46, (uint32_t)put);
	memcpy(h + 50, "data", 4);
	le32(h + 54, data);
}

// Opens path ("-": standard output) for frames at rate r; returns 0 or the errno.
int
wavopen(const char *path, uint32_t r)
{
	unsigned char h[HDRLEN];

	put = 0;
	raw = strcmp(path, "-") == 0;
	if (raw) {
		fd = 1;
		return 0;
	}
	fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		return errno;
	header(h, r);
	return full(h, sizeof h);
}

int
wavput(const float *lr, size_t n)
{
	int e = full(lr, 8 * n);

	if (e == 0)
		put += n;
	return e;
}

// Brings the three size fields up to the frames written, so that the file is valid
// however the recording ends from here on.
int
wavpatch(void)
{
	unsigned char h[HDRLEN];

	if (raw || fd < 0)
		return 0;
	header(h, 0);
	if (pwrite(fd, h + 4, 4, 4) != 4 || pwrite(fd, h + 46, 4, 46) != 4 ||
	    pwrite(fd, h + 54, 4, 54) != 4)
		return errno ? errno : EIO;
	return 0;
}
