// What the end-to-end tests check the same way: the tool's texts, the calls of a run, the
// counter sound frame by frame as the stream arrives, and the teardown in the journal.
#pragma once

#include "run.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

// Inline, so that other files' tables of cases may be built from them at start-up.
inline const std::string head0 = "{\"rate\":48000,\"own\":0}\n";	// a run at 48 kHz without PIDs
inline const long second = 8 * 48000;	// stream bytes of a second at 48 kHz
inline const std::string notfound =		// the line when the host's output never plays
    "Valdrun's own sound output was not found, so the sound tap was not started. Press Start again.\n";
inline const std::string badformat =		// the line for a format or rate the tool does not read
    "The sound tap gives a format this app does not read\n";
// The lines of the status-75 endings: the device's rate changed, the device died, the
// sound server restarted.
inline const std::string changed =
    "The sound device changed its sample rate, so the capture stopped. Press Start again.\n";
inline const std::string wentaway = "The sound device went away, so the capture stopped. Press Start again.\n";
inline const std::string restarted = "The sound system restarted, so the capture stopped. Press Start again.\n";
// The line of the ending when a read the listener makes on a notice does not come back.
inline const std::string noanswer = "The sound device did not answer, so the capture stopped. Press Start again.\n";
// The lines of the status-75 endings when the stream cannot keep the device's time: the
// clock went back where no host time tells what passed; the host fell behind by more than
// the ring; the device ran no IO for over a minute, or gave neither time nor data for 2 s;
// the gap marks ran out.
inline const std::string untimely = "The sound could not be kept in time, so the capture stopped. Press Start again.\n";
inline const std::string behind = "The app did not keep up with the sound, so the capture stopped. Press Start again.\n";
inline const std::string idled =
    "The sound device delivered nothing for over a minute, so the capture stopped. Press Start again.\n";
inline const std::string blanked =
    "The sound device delivered nothing for 2 seconds, so the capture stopped. Press Start again.\n";
inline const std::string pieces =
    "The sound came in too many pieces to be kept in time, so the capture stopped. Press Start again.\n";
// The line of an ending whose teardown did not return within its deadline.
inline const std::string hungline =
    "The sound system did not let go of the capture within 2 seconds, so the app stopped waiting for it.\n";

// The start-up operations whose failure has its own line, in start-up order.
struct stage {
	const char *op;		// the operation, or the selector, that fails
	const char *label;	// what the failure line names
	bool head;		// the header is out by then
};

inline const std::vector<stage> stages = {
	{"AudioHardwareCreateProcessTap", "The sound tap", false},
	{"tfmt", "The sound tap's format", false},
	{"AudioHardwareCreateAggregateDevice", "The tap device", false},
	{"AudioDeviceCreateIOProcIDWithBlock", "The tap reader", true},
	{"AudioDeviceStart", "Starting the tap", true},
};

std::string failline(const char *label, int status);
const stage *stageof(const nlohmann::json &call);	// the stage a call is, null for none
std::string counter(const std::string &more = "");

// A run without PIDs that starts and stops cleanly, made once per test program: what the
// tests that follow the tool's calls compare with, learned rather than restated.
const std::vector<nlohmann::json> &clean(void);
// Its calls before the first call of op: start-up up to that step.
std::vector<std::string> upto(const char *op);
// The calls of a run less discovery's queries, which come first and in a number the wait
// decides, and less the reads its listeners make once the device has started.
std::vector<nlohmann::json> made(const outcome &r);

// Follows the stream as it arrives: the header line, then each frame against the counter
// sound (frame k: left (float)(k mod 2^24), right its negation), so a billion frames need
// no memory.
struct follow {
	char left = 'L';		// what left carries: the tap's left 'L' or right 'R'
	char right = 'R';		// and what right carries
	bool gaps = false;		// frames may be missing, but stay whole and in order; silence is let by
	bool skips = false;		// the device may skip cycles (overloads): silence of their length
	bool check = true;		// the frames are the counter's; false: they are only counted
	std::string head;		// the header line with its line feed
	bool inhead = true;		// still reading the header
	unsigned char part[8];		// a frame not yet complete
	size_t partn = 0;		// its bytes so far
	long n = 0;			// frames seen
	long bad = -1;			// the first wrong frame, -1 while none is
	std::string why;		// what was wrong with it
	long last = -1;			// counter value of the previous frame
	long skipped = 0;		// frames found missing
	std::vector<long> jumps;	// each skip, in frames of silence, in order
	bool insilence = false;		// the last frame was one of such silence
};

// The host's two stops, for the tests that take each in turn.
struct hoststop {
	const char *name;
	bool term;		// SIGTERM, else the end of input
};

inline const std::vector<hoststop> hoststops = {{"SIGTERM", true}, {"end of input", false}};
void PrintTo(const hoststop &c, std::ostream *os);
void haltat(job &j, const hoststop &c, const when &w);	// the stop c at the moment w

void see(follow &s, const char *buf, size_t len);
long silence(const follow &s);	// frames of silence in the skips a follower saw
// What is wrong with the skips a follower saw: "" when each is the journal's next overload
// on the tap's device, in frames and in order (overloads after the last cycle that reached
// the stream leave none; a stream that ends inside a silence holds only the first of it).
std::string unheard(const follow &s, const outcome &r);
// The same, and every overload shows but for at most the last, which may have come after the
// stream's last frames: "" when the silence spans are the journal's overloads.
std::string timeline(const follow &s, const outcome &r);
std::function<void(const char *, size_t)> sink(follow &s);

// Runs fn(0) to fn(runs - 1), inflight of them at a time, each on a thread of its own
// until it returns; a run reports into a slot of its own, so the runs share nothing.
// VALDRUN_TEST_RUN=i in the environment runs fn(i) alone.
void sidebyside(int runs, int inflight, const std::function<void(int)> &fn);
// How many runs a test that repeats them makes, and the seed its draws follow from:
// VALDRUN_TEST_RUNS and VALDRUN_TEST_SEED in the environment, else the test's own.
int runsof(int runs);
uint64_t seedof(uint64_t seed);
// The one command that replays run i of the test under way, with this seed.
std::string replay(int i, uint64_t seed = 0);

// What one of many runs came to: the ending it took, by its place in the test's names of
// endings, and what was wrong with it.
struct verdict {
	int way = -1;				// -1: none of the endings named
	std::vector<std::string> faults;	// "" stands for none
};

// Makes runs runs with sidebyside, each judged by fn; then prints how many took each of the
// endings named, and fails once for each fault of a run, naming the run (what(i), else
// "run i") and the command that replays it with seed.
void manyruns(int runs, int inflight, const std::vector<std::string> &names,
    const std::function<verdict(int)> &fn, uint64_t seed = 0,
    const std::function<std::string(int)> &what = nullptr);

// A connected TCP socket pair on the loopback: *c for the tool, *s the reader's; a TCP
// socket takes a non-blocking write in part, anywhere.
void tcppair(int *c, int *s);

// What is wrong with the teardown in a run's calls (made()): "" when everything start-up
// made is torn down exactly once, in order, each step naming what start-up made.
std::string torn(const std::vector<nlohmann::json> &lines);
// What is wrong with the statuses of a run whose operations in fail were made to fail with
// st: "" when each of them answered st, and every call before the first of them 0.
std::string answered(const outcome &r, const std::vector<std::string> &fail, int st);
void torndown(const outcome &r);

// One way a run may end, for the tests that race endings: its status, its standard error,
// and the teardown, or only start-up's calls up to the device's stop for a reader gone.
struct wayout {
	const char *name;	// for the tally
	int code;		// exit status
	std::string err;	// all of standard error
	bool down;		// the whole teardown, once, in order
};

inline const wayout bystop = {"stops", 0, "", true};
inline const wayout bygone = {"EPIPE exits", 0, "", false};
inline const wayout by75 = {"status 75", 75, changed, true};
inline const wayout bybreak = {"status 75 for time", 75, untimely, true};

// Which of the endings in may a run took, whole, -1 for none; what else is wrong with it
// goes to why: a signal, another exit, a stream that ends inside a frame though its reader
// stayed, a wrong frame.
int endedby(const outcome &r, const follow &s, const std::vector<wayout> &may, std::string &why);
std::vector<std::string> namesof(const std::vector<wayout> &may);	// for manyruns
std::string misused(const outcome &r);	// the journal's lines of misuse, "" for none
void nomisuse(const outcome &r);
