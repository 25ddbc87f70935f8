// Every time the tool keeps to, and the sizes they follow from, each named once with its
// reason. The ending as a whole stays within giveup + drainms + drainslack: about 3 s.
#pragma once

#include <stdint.h>

// The ending's deadline, ms from its start: on Macs a stop, a listener removal or a property
// read has been seen never to return. An ending whose teardown is not back by then ends at
// once with its status, its line and the give-up line, which states this figure.
const long giveup = 2000;
// A property read that a notice makes on the main queue, not back after this long, is taken
// for hung: the device does not answer, and the ending it starts keeps the deadline counted
// from the read's start, so that it too is over within giveup of it.
const long answerms = 1000;
// The drain, ms once the teardown is back: what the ring still holds goes to a reader that
// reads, but a reader that has stopped does not keep the tool for longer than this.
const long drainms = 1000;
// How much longer than the drain the ending waits for the writer: its last write under way.
const long drainslack = 100;
// Start-up's wait for the host's sound output, which may start late: so many passes, each
// that finds nothing playing sleeping this long before it looks again.
const int settlepasses = 30;
const long settlems = 100;
// The ring holds this many seconds of sound at the header's rate: how long a host may pause
// reading and lose nothing. At most ringmost frames (32 MiB), never less than cap.
const int64_t ringsecs = 4;
const int64_t ringmost = 1 << 22;
// Frames one write takes at most: 4 KiB, a 48 kHz cycle of 512 frames, so that one write a
// cycle goes out while the host keeps up, and a pipe with room takes the whole write at once
// (PIPE_BUF on Linux): the ending never waits long for a write under way.
const int64_t piece = 512;
// Frames a write takes at most while a deadline runs: 512 bytes, which a Mac's pipe takes
// whole once poll finds it writable (with PIPE_BUF, 512 bytes, free) and a socket too (at
// its low-water mark, 2048 bytes): a larger write copies what fits and then sleeps.
const int64_t sure = 64;
// The latency budget, ms of sound the ring holds before feed wakes the writer, unless the
// host chooses (--latency-ms): two 512-frame cycles at 48 kHz, which adds some 11 ms of
// median latency and halves the writer's wake-ups; at most a second.
const long deflatency = 20;
const long maxlatency = 1000;
// Frames by which a cycle may be off the time expected of it, judged cycle by cycle so that
// nothing adds up: jitter, not a gap. At least a frame, less than the smallest cycle.
const double tol = 4;
// A gap with room in the ring, where the system ran no IO, may be this many rings of
// silence (a minute at four seconds): silence costs a mark, not room, and a longer gap is
// more likely a Mac that slept than sound to keep.
const int64_t afar = 15;
// Cycles with neither a valid time stamp nor data end the stream once they have lasted
// this long: the device delivers nothing.
const long blankms = 2000;
