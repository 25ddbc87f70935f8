// The ring: the frames on their way from feed, on the IO thread, to the writer, a thread
// of its own, so that a host that does not read holds up nobody but the writer.
//
// Who does what:
// - feed alone moves head (ringput), the writer alone moves tail (ringtake). Frames from
//   tail to head - 1 are the writer's to read, the rest of the slots feed's to fill; each
//   side reads the other's index before it touches the slots, and stores its own after.
// - The writer sleeps on wake when the ring is empty (ringrest): it raises idle, then looks
//   at what the ring holds and at the ending's deadline (the writer's drain) once more.
//   What must go at once wakes it at once (ringwake): feed waiting for room, a break, the
//   ending once it has set that deadline. At the end of a cycle feed wakes it (ringdue)
//   only as the latency budget allows: a writer that has just emptied the ring sleeps for
//   at most twice the budget (idle 1) and feed wakes it once the ring holds the budget's
//   frames and silence; a writer that slept that long with nothing coming sleeps on
//   without a deadline (idle 2), and the next cycle's end wakes it. So every frame waits
//   at most twice the budget whether the IO runs or not, a running IO wakes the writer
//   once a budget, a stopped one once more and then not at all, and a budget of 0 wakes
//   it every cycle.
//   One wake-up a cycle at most, none for a writer that is awake.
// - feed waits on room when the ring is full (ringroom): it raises full, then looks at tail
//   and the ending once more. The writer, once it has moved tail so that the largest cycle
//   fits, and the ending, once it has raised ending, lower full and signal room if it was
//   up (ringtake, letgo).
// - Every flag and index is sequentially consistent: of a side that raises its flag and
//   then looks, and a side that changes what is looked at and then lowers the flag, one
//   always sees the other, so no wake-up is lost and nobody waits for good. Each of these
//   wake-ups, and the ending's of stream/end.h, is a row of tests/hand_test.cpp, which runs
//   every interleaving of its steps in the order this code takes them.
// - Only feed waits on room, only the writer on wake, feed without a deadline and the
//   writer with none but the budget's: what lets each go is the other side or the ending.
//   The ending lets feed go before it stops the device (which waits for the cycle in
//   progress), and wakes the writer for the drain.
// - Gap marks: silence the stream owes the device's time, n frames before the ring frame
//   at. feed alone makes them (ringgap), before the frames they come before; the writer
//   alone takes them (ringsilence), when its tail reaches that frame. A queue of their own
//   beside the frames, moved as head and tail are, so that a gap of any length costs feed
//   one mark; the writer writes the silence from a page of zeros. A mark waiting keeps the
//   writer from sleeping, as frames do.
// - A break: feed found that the stream can no longer keep the device's time, and puts
//   nothing in any more (ringbreak). It stores why in cause before it raises broke, and
//   wakes the writer as at a cycle's end; the writer sees broke before it sleeps, takes it
//   once (ringbroken), reads the cause and ends the stream.
// - No frame enters the ring once an ending has begun (stream/end.h): feed raises feeding
//   before it looks at ending, and the ending raises ending before it waits for feeding to
//   fall. Only then does it set the writer's drain, so a writer that reads the drain before
//   head has the final head.
// - The ring is trivially destructible: it lives as long as the process, and no exit-time
//   handler releases a semaphore that a thread may still wait on.
#pragma once

#include <dispatch/dispatch.h>

#include <stdint.h>
#include <atomic>
#include <type_traits>

#include "stream/times.h"

const int64_t cap = 16384;	// room that lets feed go on in a full ring: a large IO cycle
const int64_t least = 16;	// frames of the smallest IO cycle a Mac runs: a mark for each in the ring
const int64_t hush = 4096;	// silence owed by cycles without frames that is marked without waiting for frames

// A semaphore kept for the rest of the process, in a holder that is trivially destructible.
struct sem {
	void *obj;			// the semaphore, never released
	operator dispatch_semaphore_t() const { return (__bridge dispatch_semaphore_t)obj; }
};

sem semmake(void);

// What broke holds.
enum {
	ontime,				// the stream keeps the device's time
	brokeoff,			// feed broke off: the writer is to end the stream
	brokeseen,			// the writer knows
};

struct gap {
	int64_t at;			// the ring frame it comes before
	int64_t n;			// frames of silence: what the device skipped
};

struct ring {
	float *buf;			// the frames, interleaved stereo: 2 * n floats
	int64_t n;			// frames it holds
	std::atomic<int64_t> head;	// frames feed has put in, ever
	std::atomic<int64_t> tail;	// frames the writer has written out, ever
	int64_t budget;			// frames and silence that wake a writer asleep with a deadline
	std::atomic<int> idle;		// while the writer waits for frames: 1 with a deadline, 2 without
	std::atomic<int> full;		// 1 while feed waits for room
	sem wake;			// the writer waits on it for frames
	sem room;			// feed waits on it for room
	gap *gaps;			// the gap marks, in the order of their frames
	int64_t ngaps;			// marks it holds at most
	std::atomic<int64_t> gapin;	// marks feed has made, ever
	std::atomic<int64_t> gapout;	// marks the writer has taken, ever
	int64_t quietin;		// frames of silence feed has marked, ever: feed's alone
	std::atomic<int64_t> quietout;	// frames of silence the writer has taken, ever
	std::atomic<int> broke;		// ontime, brokeoff or brokeseen
	std::atomic<int> cause;		// why it broke, one of the causes below; stored before broke
};

// Why feed broke off.
enum {
	cslow = 1,		// a gap after feed waited on a full ring, longer than the ring: the host fell behind
	cidle,			// a gap with room in the ring longer than afar rings: the device ran no IO
	cblank,			// cycles with neither time nor frames for 2 s
	crate,			// cycles that last another time than their frames at the header's rate
	cback,			// a sample time gone back where no host time tells what passed
	cmarks,			// no gap mark left
};

static_assert(std::is_trivially_destructible<ring>::value, "the ring outlives the exit-time handlers");

extern struct ring rb;		// the tool's one ring

bool ringmake(struct ring *r, int64_t rate);

// feed's side
float *ringspace(struct ring *r, int64_t *k);
void ringput(struct ring *r, int64_t k);
bool ringroom(struct ring *r, const std::atomic<int> *stop);
void ringwake(struct ring *r);
void ringdue(struct ring *r);
bool ringgap(struct ring *r, int64_t n);
void ringbreak(struct ring *r, int cause);

// the writer's side
const char *ringpeek(struct ring *r, int64_t *k);
void ringtake(struct ring *r, int64_t k);
int64_t ringsilence(struct ring *r);
int ringbroken(struct ring *r);
bool ringrest(struct ring *r, const std::atomic<long> *stop, long ms);

// the ending's (stream/end.h)
void letgo(struct ring *r);
