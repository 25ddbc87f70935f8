// The output: a 32-bit float stereo WAV file whose sizes are kept current, or raw
// frames on standard output.
#include "record/record.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { HDRLEN = 58 };			// RIFF, fmt (18 bytes), fact and data chunk headers

uint64_t wavmax = (0xffffffffULL - HDRLEN) / 8;	// the RIFF size field bounds the data

int wakefd = -1;			// readable once a signal came: writes stop waiting

static int fd = -1;			// the output
static int raw;				// 1 for frames on standard output, no WAV header
static int created;			// the file did not exist before: ours to remove
static int regular;			// the output is a regular file, which may be truncated
static int started;			// the WAV header is written
static const char *name;		// the output's path
static uint32_t wrate;			// the rate for the WAV header
static uint64_t off;			// bytes written, whole frames or not
static uint64_t put;			// whole frames in the file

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

// Writes all of p in pieces that a pipe takes without blocking once it polls
// writable; returns 0 or the errno. A non-blocking standard output is waited for,
// as a blocking one would be. With stop, a signal ends the wait at a frame's
// boundary with EINTR, so that a stalled reader cannot keep a stop waiting.
static int
full(const void *p, size_t n, int stop)
{
	const char *s = (const char *)p, *end = s + n;
	struct pollfd w[2] = {{fd, POLLOUT, 0}, {wakefd, POLLIN, 0}};

	while (s < end) {
		int at = stop && (s - (const char *)p) % 8 == 0;
		if (poll(w, at ? 2 : 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (at && w[1].revents)
			return EINTR;
		ssize_t k = write(fd, s, end - s < PIPE_BUF ? (size_t)(end - s) : PIPE_BUF);
		if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
			continue;
		if (k <= 0)
			return k < 0 ? errno : EIO;
		s += k;
		off += (uint64_t)k;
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

// 0 when path is a pipe or a socket, where the sizes could never be written.
int
seekable(const char *path)
{
	struct stat sb;

	return strcmp(path, "-") == 0 || stat(path, &sb) < 0 ||
	    !(S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode));
}

// Opens path ("-": standard output) for frames at rate r; returns 0 or the errno,
// ESPIPE for an output that cannot seek. A FIFO is not waited on for a reader.
// With fresh, only a new file will do: EEXIST for any name that is taken, a
// symbolic link included. Nothing is written until the first frames or the end.
int
wavopen(const char *path, uint32_t r, int fresh)
{
	struct stat sb;
	int e;

	off = put = 0;
	name = path;
	wrate = r;
	raw = strcmp(path, "-") == 0;
	created = regular = 0;
	started = raw;
	if (raw) {
		fd = 1;
		return 0;
	}
	fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
	created = fd >= 0;
	if (fd < 0 && errno == EEXIST && !fresh)
		fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return errno == ENXIO ? ESPIPE : errno;
	if (fstat(fd, &sb) < 0 || lseek(fd, 0, SEEK_CUR) < 0 ||
	    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
		e = errno;
		wavdrop();
		return e;
	}
	regular = S_ISREG(sb.st_mode);
	return 0;
}

// The first write: an existing regular file loses its old contents only now, so a
// tool that fails before its first frames leaves it as it was. A file that did
// not get its whole header is removed, if it is ours.
static int
start(void)
{
	unsigned char h[HDRLEN];
	int e;

	started = 1;
	if (regular && !created && ftruncate(fd, 0) < 0) {
		e = errno;
	} else {
		header(h, wrate);
		e = full(h, sizeof h, 0);
	}
	if (e != 0)
		wavdrop();
	return e;
}

int
wavput(const float *lr, size_t n)
{
	int e;

	if (fd < 0)
		return EBADF;
	if (!started && (e = start()) != 0)
		return e;
	e = full(lr, 8 * n, 1);
	put = raw ? off / 8 : (off - HDRLEN) / 8;
	return e;
}

uint64_t
wavframes(void)
{
	return put;
}

// 1 while a WAV file is open: it holds its header and whatever frames got in.
int
wavfile(void)
{
	return !raw && fd >= 0;
}

// Brings the three size fields up to the frames written, so that the file is valid
// however the recording ends from here on. Before its header is written there is
// nothing to bring up to date: an existing file is still as it was.
int
wavpatch(void)
{
	unsigned char h[HDRLEN];

	if (raw || fd < 0 || !started)
		return 0;
	header(h, 0);
	if (pwrite(fd, h + 4, 4, 4) != 4 || pwrite(fd, h + 46, 4, 46) != 4 ||
	    pwrite(fd, h + 54, 4, 54) != 4)
		return errno ? errno : EIO;
	return 0;
}

// Ends the file on its last whole frame, with its sizes up to date, and closes it.
int
wavclose(void)
{
	int e = 0;

	if (raw || fd < 0)
		return 0;
	if (!started && (e = start()) != 0)
		return e;
	if (off != HDRLEN + 8 * put && ftruncate(fd, (off_t)(HDRLEN + 8 * put)) < 0)
		e = errno;
	if (e == 0)
		e = wavpatch();
	if (close(fd) < 0 && e == 0)
		e = errno;
	fd = -1;
	return e;
}

// Closes without finishing: a file this recording created goes, anything else
// stays as it is.
void
wavdrop(void)
{
	if (raw || fd < 0)
		return;
	close(fd);
	fd = -1;
	if (created)
		unlink(name);
}
