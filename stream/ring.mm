// The ring between feed and the writer, and the handshake of ring.h.
#include "stream/ring.h"

#include <algorithm>
#include <new>

struct ring rb;

// Made once and never released: under ARC the cast hands the holder the reference, without
// ARC the reference is the caller's already.
sem
semmake(void)
{
	return sem{(__bridge_retained void *)dispatch_semaphore_create(0)};
}

// ringsecs of sound at the header's rate, at most ringmost frames, and never less than cap.
// Gap marks for a ring of the smallest cycles each after a gap, and for silence of the
// longest idle gap in marks of hush frames: they run out only with cycles smaller than a
// Mac makes or a host far behind. Every page, of the frames and of the gap marks, is
// written before the device starts, so that no page fault lands in an IO cycle. False
// when there is not the memory for it.
bool
ringmake(struct ring *r, int64_t rate)
{
	r->n = rate < ringmost / ringsecs ? ringsecs * rate : ringmost;
	if (r->n < cap)
		r->n = cap;
	r->ngaps = r->n / least + afar * r->n / hush + 2;
	r->buf = new (std::nothrow) float[2 * r->n];
	r->gaps = new (std::nothrow) gap[r->ngaps];
	if (r->buf == nullptr || r->gaps == nullptr)
		return false;
	for (int64_t i = 0; i < 2 * r->n; i += 1024)
		((volatile float *)r->buf)[i] = 0;
	r->head = r->tail = 0;
	r->idle = r->full = 0;
	for (int64_t i = 0; i < r->ngaps; i += 4096 / sizeof(gap))
		r->gaps[i] = gap{0, 0};
	r->gapin = r->gapout = 0;
	r->quietin = 0;
	r->quietout = 0;
	r->broke = ontime;
	r->cause = 0;
	r->wake = semmake();
	r->room = semmake();
	// A semaphore makes its kernel object at its first wait or wake that goes to the kernel:
	// a wait that does not wait makes it here, so that no IO cycle does.
	dispatch_semaphore_wait(r->wake, DISPATCH_TIME_NOW);
	dispatch_semaphore_wait(r->room, DISPATCH_TIME_NOW);
	return true;
}

// Where feed's next frames go, and in *k how many fit there before the ring's end or the
// writer's tail: 0 when the ring is full.
float *
ringspace(struct ring *r, int64_t *k)
{
	int64_t h = r->head.load();
	int64_t at = h % r->n;

	*k = std::min(r->n - (h - r->tail.load()), r->n - at);
	return r->buf + 2 * at;
}

// feed has put k more frames where ringspace said.
void
ringput(struct ring *r, int64_t k)
{
	r->head.store(r->head.load() + k);
}

// The ring is full: the host has not read for as long as it holds. Waits for the writer to
// make room; false when *stop, the ending, is raised instead. A writer asleep is woken
// first: a cycle larger than the ring fills it before the cycle's end.
bool
ringroom(struct ring *r, const std::atomic<int> *stop)
{
	ringwake(r);
	r->full.store(1);
	if (stop->load() == 0 && r->head.load() - r->tail.load() == r->n)
		dispatch_semaphore_wait(r->room, DISPATCH_TIME_FOREVER);
	r->full.store(0);
	return stop->load() == 0;
}

// Wakes the writer if it sleeps.
void
ringwake(struct ring *r)
{
	if (r->idle.exchange(0))
		dispatch_semaphore_signal(r->wake);
}

// The end of a cycle: wakes a writer asleep without a deadline, and one asleep with a
// deadline once the ring holds the budget's frames and silence.
void
ringdue(struct ring *r)
{
	int i = r->idle.load();

	if (i == 2 || (i == 1 && r->head.load() + r->quietin - r->tail.load() -
	    r->quietout.load() >= r->budget))
		ringwake(r);
}

// n frames of silence before the frames feed puts in next; false when no mark is left.
bool
ringgap(struct ring *r, int64_t n)
{
	int64_t m = r->gapin.load();

	if (m - r->gapout.load() == r->ngaps)
		return false;
	r->gaps[m % r->ngaps] = gap{r->head.load(), n};
	r->quietin += n;
	r->gapin.store(m + 1);
	return true;
}

// No frame comes any more, for cause: the writer is to end the stream.
void
ringbreak(struct ring *r, int cause)
{
	r->cause.store(cause);
	r->broke.store(brokeoff);
	ringwake(r);
}

// The frames from tail on, as bytes, and in *k how many follow there before the ring's end,
// feed's head or the next gap mark: 0 when the ring is empty or a mark is at tail. A mark is
// made before the frames after it, so one read after head is there for every frame seen.
const char *
ringpeek(struct ring *r, int64_t *k)
{
	int64_t t = r->tail.load();
	int64_t at = t % r->n;

	*k = std::min(r->head.load() - t, r->n - at);
	int64_t m = r->gapout.load();
	if (m != r->gapin.load())
		*k = std::min(*k, r->gaps[m % r->ngaps].at - t);
	return (const char *)(r->buf + 2 * at);
}

// The writer has written out k more frames. feed, waiting for room, is woken once cap
// frames fit, not at every write: a writer catching up on a full ring then costs
// no wake-up per write.
void
ringtake(struct ring *r, int64_t k)
{
	int64_t t = r->tail.load() + k;

	r->tail.store(t);
	if (r->n - (r->head.load() - t) >= cap && r->full.exchange(0))
		dispatch_semaphore_signal(r->room);
}

// The frames of silence marked at tail, taken off the queue: 0 when there are none. Read
// after ringpeek: a mark is made before the frames it comes before.
int64_t
ringsilence(struct ring *r)
{
	int64_t m = r->gapout.load();

	if (m == r->gapin.load() || r->gaps[m % r->ngaps].at != r->tail.load())
		return 0;
	int64_t n = r->gaps[m % r->ngaps].n;
	r->quietout.store(r->quietout.load() + n);
	r->gapout.store(m + 1);
	return n;
}

// The break's cause the first time the writer looks after feed broke off, else 0.
int
ringbroken(struct ring *r)
{
	if (r->broke.load() != brokeoff)
		return 0;
	r->broke.store(brokeseen);
	return r->cause.load();
}

// Sleeps until feed has put frames or a mark in the empty ring or broken off, or *stop, the
// drain's deadline, is set; with ms > 0, for at most ms, and feed wakes it only once the
// budget is in. False when the ms went by and the writer was not woken.
bool
ringrest(struct ring *r, const std::atomic<long> *stop, long ms)
{
	int64_t t = r->tail.load();
	bool woken = true;

	r->idle.store(ms > 0 ? 1 : 2);
	if (r->head.load() == t && r->gapin.load() == r->gapout.load() && r->broke.load() != brokeoff &&
	    stop->load() == 0) {
		dispatch_time_t d = ms > 0 ? dispatch_time(DISPATCH_TIME_NOW, ms * NSEC_PER_MSEC) : DISPATCH_TIME_FOREVER;
		while (dispatch_semaphore_wait(r->wake, d) != 0) {
			// The time ran out: nothing came, unless feed took the flag down first, and
			// its signal is on its way, to be taken without a deadline.
			woken = r->idle.exchange(0) == 0;
			if (!woken)
				break;
			d = DISPATCH_TIME_FOREVER;
		}
	}
	r->idle.store(0);
	return woken;
}
// feed waiting for room gives up; the ending calls it once ending is raised.
void
letgo(struct ring *r)
{
	if (r->full.exchange(0))
		dispatch_semaphore_signal(r->room);
}
