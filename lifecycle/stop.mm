// The two ways the host stops the tool, SIGTERM and the end of standard input, the endings
// when the capture cannot go on, and the teardown they share.
//
// Every ending, who starts it, on which thread, and the exit status:
//
//	ending			started by		on the thread		status
//	SIGTERM			the term source		main			0
//	end of input		watch()			a global queue's, then	0
//						main
//	rate changed		the listener		main			75 (EX_TEMPFAIL)
//	device gone		the listener		main			75
//	server restarted	the listener		main			75
//	output broken		the writer's fault()	the writer's, then main	74 (EX_IOERR)
//	reader gone (EPIPE)	the writer's fault()	the writer's		0, no teardown
//	start-up failure	check(), fail()		main			1, no teardown
//
// The first five go through stop() or lost(), the broken output through broken(), all to
// quit() on the main queue, one at a time. ending lets only the first of them, or the
// EPIPE exit, end the process. A SIGTERM before catchterm() ends it by the signal.
#include "lifecycle/tap.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sysexits.h>
#include <unistd.h>

static dispatch_source_t term;	// the SIGTERM source

void
catchterm(void)
{
	term = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0, dispatch_get_main_queue());
	dispatch_source_set_event_handler(term, ^{
		stop();
	});
	dispatch_resume(term);
	// Ignored only once the source sees it: a SIGTERM until here still ends the process
	// by its default action, and none is lost in between.
	signal(SIGTERM, SIG_IGN);
}

// Only the end of standard input counts; what the host writes there is read and dropped
// in fixed pieces, so a line without end cannot grow anything. A non-blocking input is
// waited on, not taken for its end: the flags belong to the host's file description too.
// It is waited on with select: a Mac's poll answers a terminal or another device with
// POLLNVAL at once, where select waits as it does on a pipe or a socket.
void
watch(void)
{
	char buf[4096];

	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n > 0 || (n < 0 && errno == EINTR))
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			fd_set in;
			FD_ZERO(&in);
			FD_SET(0, &in);
			select(1, &in, nullptr, nullptr, nullptr);
			continue;
		}
		break;
	}
	dispatch_async(dispatch_get_main_queue(), ^{
		stop();
	});
}

// The line of the status-74 ending.
static const char *
unwritten(int err)
{
	static char m[128];

	snprintf(m, sizeof m, "The sound stream could not be written (error %d), so the capture stopped.", err);
	return m;
}

static const long giveup = 2000;		// ms the teardown may take
static dispatch_semaphore_t downed;	// the teardown has returned

// The teardown's deadline: on Macs a stop or a listener removal has been seen never to
// return. One that has not returned giveup ms after it began is given up: the ending's
// status, its line and one that says so, and no exit-time handler runs while a Core Audio
// call is under way.
static void
deadline(int status, const char *why)
{
	downed = dispatch_semaphore_create(0);
	dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
		if (dispatch_semaphore_wait(downed, dispatch_time(DISPATCH_TIME_NOW, giveup * NSEC_PER_MSEC)) == 0)
			return;
		if (why != nullptr)
			say(why);
		say("The sound system did not let go of the capture within 2 seconds, so the app stopped waiting for it.");
		_exit(status);
	});
}

// Every ending but the failure and the EPIPE exit: the teardown in its fixed order, then
// what the ring still holds passed on, the stream ending on a frame boundary, then the
// ending's line. A write that failed, in the drain too, ends the stream with status 74 and
// its line in place of the ending's, as it would have mid-stream.
[[noreturn]] static void
quit(int status, const char *why)
{
	// Another ending has begun (the writer exiting after EPIPE): let that exit be the only one.
	if (ending.exchange(1))
		for (;;)
			pause();
	// Before AudioDeviceStop, which waits for the cycle in progress: a feed waiting for room
	// in a full ring, with a reader that has stopped, would hold that stop for good.
	letgo(&rb);
	brake(giveup);
	deadline(status, why);
	AudioDeviceStop(agg, proc);
	if (proc)
		AudioDeviceDestroyIOProcID(agg, proc);
	removelisteners();
	AudioHardwareDestroyAggregateDevice(agg);
	AudioHardwareDestroyProcessTap(tap);
	dispatch_semaphore_signal(downed);
	// A device that did not stop may still be in a cycle; none puts frames in the ring any more.
	while (feeding.load())
		usleep(1000);
	int err = finish();
	if (err != 0) {
		status = EX_IOERR;
		why = unwritten(err);
	}
	if (why != nullptr)
		say(why);
	exit(status);
}

void
stop(void)
{
	quit(0, nullptr);
}

// The capture cannot go on truthfully: the user is told why, and the host can start again.
void
lost(const char *why)
{
	quit(EX_TEMPFAIL, why);
}

// Standard output fails for good (a full disk, a file-size limit, a broken connection):
// nothing of the capture reaches the host any more, and it is told so.
void
broken(int err)
{
	quit(EX_IOERR, unwritten(err));
}
