// Starts valdrun-tap the way the host does, with pipes on all three standard streams,
// and collects what it leaves behind: exit, output, error text and the stand-in's journal.
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

// A moment of a run: once standard output has brought at bytes and the journal holds n calls
// of op, those of the two that are set, and ms milliseconds after that; ms alone counts from
// the start. Never, while none is set.
struct when {
	long at = -1;				// stdout bytes (a file of the test's: its size); -1: unset
	const char *op = nullptr;		// a call's operation or selector in the journal; null: unset
	int n = 1;				// how many of its calls
	long ms = -1;				// milliseconds after that, or after the start; -1: unset
};

// Standard output as the tool gets it: unless set, a pipe of the system's size, blocking,
// that run() reads.
struct output {
	int pipe = 0;				// a pipe of this many bytes
	int sock = 0;				// or a socket pair with this send buffer
	bool nonblock = false;			// the tool's end of either is non-blocking
	bool tty = false;			// or a terminal; what reaches it is out
	int fd = -1;				// or this descriptor of the test's (a file, a socket), unread
	bool closed = false;			// or none: the tool starts with it closed
};

// What one run asks for; every action is off unless set. The end of input and the signal
// wait for all the input to be written.
struct job {
	std::string world;			// world file text; empty: no world file
	std::vector<std::string> args;		// arguments after the program name
	std::vector<std::string> env;		// more of the tool's environment, "NAME=value"
	std::string input;			// written to standard input from the start
	bool nullin = false;			// standard input from /dev/null instead of a pipe
	bool nbin = false;			// the pipe's read end, the tool's, is non-blocking
	when end;				// close standard input then
	when term;				// send signo then
	int signo = SIGTERM;			// the signal sent
	output out;				// what standard output is
	int readsz = 65536;			// most stdout bytes taken per read
	int pausems = 0;			// sleep after each read of stdout
	std::function<void(const char *, size_t)> sink;	// sees stdout instead of keeping it
	when drop;				// stop reading stdout and close it; at 0 alone: no reader at all
	when stop;				// stop reading stdout, and never close it
	when mark;				// do nothing, only note the moment: an ending of the tool's own
	bool noerr = false;			// nobody reads standard error
	long fsize = -1;			// the tool's file-size limit (RLIMIT_FSIZE) in bytes; -1: none
	long vmem = -1;				// its address-space limit (RLIMIT_AS) in bytes, as ulimit -v; -1: none
	long guard = 30000;			// ms after which the run counts as hung and is killed
	std::function<void(pid_t)> started;	// told the tool's PID right after the fork
};

// What came of it.
struct outcome {
	int code = -1;				// exit status, -1 when a signal ended it
	int sig = 0;				// that signal, 0 when it exited
	long outn = 0;				// stdout bytes in all (a file of the test's: its size)
	long inputat = -1;			// stdout bytes when the input had all been written
	int termign = -1;			// the tool ignored the signal when it was sent: 1, or 0; -1 unsent
	long termn = -1;			// stdout bytes when it was sent
	bool endin = false;			// standard input was closed while the tool ran
	int dropign = -1;			// it ignored SIGPIPE when stdout was closed: 1, or 0; -1 never closed
	std::string out;			// stdout, unless a sink took it
	std::string err;			// stderr
	std::vector<nlohmann::json> journal;	// one object per Core Audio call
	std::vector<nlohmann::json> events;	// the stand-in's other lines: overloads
	long termt = -1;			// ms after the start when the signal was sent; -1 unsent
	long endt = -1;				// when standard input was closed; -1 never
	long markt = -1;			// when the mark came; -1 never
	long exitt = -1;			// when the tool's exit was seen
};

outcome run(const job &j);
extern const std::vector<std::string> fullops;	// a clean run without PIDs, call by call
std::vector<std::string> ops(const outcome &r);
std::vector<std::string> opsof(const std::vector<nlohmann::json> &lines);	// the operations, in order
std::vector<nlohmann::json> calls(const outcome &r, const std::string &op, const char *selector = nullptr);
std::string tname(const std::string &s);
// The name of each case of a table of cases with a name field, for INSTANTIATE_TEST_SUITE_P.
inline const auto named = [](const auto &i) { return tname(i.param.name); };

// For tests that start the tool themselves.
double secs(void);						// seconds on the monotonic clock
// Waits for cond, looking every millisecond; at the deadline the test fails, naming what it
// waited for. Whether cond came.
bool await(const std::function<bool()> &cond, long ms, const std::string &what);
// The test's own environment less the stand-in's variables, plus this run's world (none
// when empty) and journal.
std::vector<std::string> environment(const std::string &world, const std::string &journal);
std::vector<char *> cvec(const std::vector<std::string> &v);	// null-terminated, for execve
