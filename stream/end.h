// The ending's side of the ring: once an ending has begun no frame enters the ring, and the
// ending goes on only once feed is out of it.
//
// - feed raises feeding, then looks at ending (feedin), and puts frames in only while it is
//   down; it lowers feeding after the cycle (feedout).
// - The ending raises ending, lets a feed that waits for room go (letgo), then waits for
//   feeding to fall (halt): it raises waits, looks at feeding once more, and sleeps on fell.
//   feed, once it has lowered feeding, lowers waits and signals fell if it was up: of the
//   two, one always sees the other, as in the ring's own wake-ups (stream/ring.h).
// - Only one ending gets past halt: the first to raise ending. The writer's exit when the
//   reader is gone uses it too, so that of it and any other ending only one ends the process.
// - feed holds feeding only for the rest of its cycle once let go: the wait needs no deadline.
#pragma once

#include "stream/ring.h"

#include <atomic>

extern std::atomic<int> ending;		// 1 once an ending has begun
extern std::atomic<int> feeding;	// 1 while feed may put frames in the ring: the IO thread's

bool halt(struct ring *r);		// the ending: false when another had begun already
bool feedin(void);			// feed may put frames in: no ending has begun
void feedout(void);			// feed is done with the ring for this cycle
