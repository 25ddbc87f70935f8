// The ending's handshake with feed, of stream/end.h.
#include "stream/end.h"

std::atomic<int> ending;
std::atomic<int> feeding;
static std::atomic<int> waits;		// 1 while the ending waits for feeding to fall
static sem fell;			// the ending sleeps on it; made before waits is first raised

bool
halt(struct ring *r)
{
	if (ending.exchange(1))
		return false;
	letgo(r);
	fell = semmake();
	waits.store(1);
	if (feeding.load())
		dispatch_semaphore_wait(fell, DISPATCH_TIME_FOREVER);
	waits.store(0);
	return true;
}

bool
feedin(void)
{
	feeding.store(1);
	return ending.load() == 0;
}

void
feedout(void)
{
	feeding.store(0);
	// A load first: an exchange every cycle would cost the IO block a locked instruction for
	// an ending that has not begun.
	if (waits.load() != 0 && waits.exchange(0))
		dispatch_semaphore_signal(fell);
}
