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
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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
void
watch(void)
{
	char buf[4096];

	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n > 0 || (n < 0 && errno == EINTR))
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd p = {0, POLLIN, 0};
			poll(&p, 1, -1);
			continue;
		}
		break;
	}
	dispatch_async(dispatch_get_main_queue(), ^{
		stop();
	});
}

// Every ending but the failure and the EPIPE exit: the teardown in its fixed order, then
// what the ring still holds passed on, the stream ending on a frame boundary.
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
	if (why != nullptr)
		say(why);
	AudioDeviceStop(agg, proc);
	if (proc)
		AudioDeviceDestroyIOProcID(agg, proc);
	deafen();
	AudioHardwareDestroyAggregateDevice(agg);
	AudioHardwareDestroyProcessTap(tap);
	// A device that did not stop may still be in a cycle; none puts frames in the ring any more.
	while (feeding.load())
		usleep(1000);
	finish();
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
	char m[128];

	snprintf(m, sizeof m, "The sound stream could not be written (error %d), so the capture stopped.", err);
	quit(EX_IOERR, m);
}
