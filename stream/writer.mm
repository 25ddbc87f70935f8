// The writer: a thread of its own that takes the frames feed leaves in the ring on to
// standard output, so that a host that does not read holds up nobody but the writer.
#include "lifecycle/tap.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

static const float zeros[2 * piece] = {};	// the silence of gap marks, a write's worth

static sem drained;			// the writer is done: the ending had all it could pass on
static std::atomic<long> drainby;	// the drain's deadline, ms on the monotonic clock; 0 before it
static std::atomic<long> giveupby;	// the ending's, from its start: sure writes only; 0 before it
static int64_t off;			// bytes of the frame under way already written: the writer's own
static int64_t zn;			// frames of silence still to write before the frame at tail
static std::atomic<int> failed;		// the error a write failed with, not EPIPE; 0 for none
static off_t edge;			// a regular file's size once the header is out: no trim cuts below it
static long nap;			// ms the writer's next sleep lasts at most, 0 for no deadline

static long
msnow(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Writes from p, as much as standard output takes of len bytes: the bytes written, -errno
// on a failure, 0 when the deadline d (ms, 0 for none) has come first. Before a deadline,
// and on a non-blocking output, writes wait in poll for room; the flags stay the host's.
static ssize_t
emit(const char *p, size_t len, long d)
{
	for (;;) {
		struct pollfd pf = {1, POLLOUT, 0};
		if (d != 0) {
			long left = d - msnow();
			if (left <= 0)
				return 0;
			if (poll(&pf, 1, (int)left) == 0)
				return 0;
		}
		ssize_t w = write(1, p, len);
		if (w > 0)
			return w;
		if (w == 0)
			return -EIO;
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			if (d == 0)
				poll(&pf, 1, -1);
		} else if (errno != EINTR) {
			return -errno;
		}
	}
}

// A regular file that took part of a frame is cut back to its last whole frame, but only as
// far as the tool itself made it grow: where that frame lies over bytes that were there
// before (a file of the user's opened without truncating), those stay, and so does the file.
static void
trim(void)
{
	struct stat st;

	if (off == 0 || fstat(1, &st) != 0 || !S_ISREG(st.st_mode))
		return;
	off_t at = lseek(1, 0, SEEK_CUR);
	off_t cut = std::max(at - (off_t)off, edge);
	if (at >= off && cut < st.st_size)
		(void)!ftruncate(1, cut);
}

// The reader gone ends the process at once, without the teardown, as it always has, unless
// an ending has begun, which then ends it. feed, if it waits for room, goes first, and the
// exit runs no exit-time handler: those would run under a live IO thread. Any other failure
// ends the stream with status 74.
static void
fault(int err)
{
	if (err == EPIPE) {
		if (halt(&rb))
			_exit(0);
		return;
	}
	failed.store(err);
	trim();
	broken(err);
}

// Whole frames only leave the ring: a write that ends inside a frame keeps the frame's
// slot, and the next write goes on from the byte after. A gap mark at tail is written
// first, as that many frames of silence from a page of zeros. While a deadline runs, each
// write is one that poll has made sure of, ending on a frame boundary. Once the ring is
// empty the writer sleeps for at most twice the latency budget, and without a deadline
// once such a sleep found nothing (stream/ring.h).
static void
pour(void)
{
	for (;;) {
		long e = drainby.load();	// before head: once the drain is here, head is final
		long d = e != 0 ? e : giveupby.load();
		int64_t k;
		const char *p = ringpeek(&rb, &k);
		if (ringbroken(&rb))
			lost("The sound could not be kept in time, so the capture stopped. Press Start again.");
		if (zn == 0)
			zn = ringsilence(&rb);
		if (zn > 0) {
			p = (const char *)zeros;
			k = zn;
		} else if (k == 0) {
			if (e != 0)
				return;
			nap = ringrest(&rb, &drainby, nap) ? nap : 0;
			continue;
		}
		k = std::min(k, d != 0 ? sure : piece);
		ssize_t w = emit(p + off, (size_t)(8 * k - off), d);
		if (w < 0) {
			fault((int)-w);
			return;
		}
		// The ending's deadline came; if the teardown is back, the drain's runs instead.
		if (w == 0 && (e != 0 || drainby.load() == 0))
			return;
		if (w == 0)
			continue;
		off += w;
		nap = 2 * latency;
		if (zn > 0)
			zn -= off / 8;
		else
			ringtake(&rb, off / 8);
		off %= 8;
	}
}

void
spool(void)
{
	struct stat st;

	if (fstat(1, &st) == 0 && S_ISREG(st.st_mode))
		edge = st.st_size;
	drained = semmake();
	dispatch_semaphore_wait(drained, DISPATCH_TIME_NOW);	// its kernel object, as ringmake's
	dispatch_queue_attr_t attr = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
	    QOS_CLASS_USER_INITIATED, 0);
	dispatch_async(dispatch_queue_create("writer", attr), ^{
		pour();
		dispatch_semaphore_signal(drained);
	});
}

// The ending has begun: from now on, for at most ms, the writer makes only writes that are
// sure not to block, and then none, so that an ending given up ends on a frame boundary.
void
writesure(long ms)
{
	giveupby.store(msnow() + ms);
}

// The ending, once no frame can enter the ring any more and the teardown is back: the writer
// passes on what the ring holds to a reader that reads, for at most drainms. A writer held
// in a write by a reader that has stopped is not waited for much longer than that. Returns
// the error a write failed with, other than EPIPE, mid-stream or in this drain; 0 for none.
int
drain(void)
{
	drainby.store(msnow() + drainms);
	ringwake(&rb);
	dispatch_semaphore_wait(drained, dispatch_time(DISPATCH_TIME_NOW, (drainms + drainslack) * NSEC_PER_MSEC));
	return failed.load();
}
