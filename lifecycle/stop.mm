// The two ways the host stops the tool, SIGTERM and the end of standard input, the endings
// when the capture cannot go on, and the teardown they share.
//
// Every ending, who asks for it, on which thread, and the exit status:
//
//	ending			asked by		on the thread		status
//	SIGTERM			the term source		the ender's		0
//	end of input		watch()			a global queue's	0
//	rate changed		the listener		main			75 (EX_TEMPFAIL)
//	device gone		the listener		main			75
//	server restarted	the listener		main			75
//	device not answering	the listener's watch	a global queue's	75
//	time broken		the writer		the writer's		75
//	output broken		the writer's fault()	the writer's		74 (EX_IOERR)
//	reader gone (EPIPE)	the writer's fault()	the writer's		0, no teardown
//	start-up failure	check(), fail()		main			1, no teardown
//
// The first seven go through stop(), lost(), unanswered() or broken() to quit() on the ender, a queue of its
// own that makes no Core Audio call, so that no call under way (a device starting, a
// listener's read, the teardown itself) holds an ending: quit() starts the deadline there,
// and the teardown, the drain and the exit run on the main queue, after start-up and
// between the listener's calls.
// The ender runs one quit() at a time, and halt() lets only the first ending, or the EPIPE
// exit, end the process. A SIGTERM before catchterm() ends it by the signal.
#include "lifecycle/tap.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sysexits.h>
#include <unistd.h>

static dispatch_queue_t ender;		// where every ending runs
static dispatch_source_t term;		// the SIGTERM source, on the ender
static sem downed;			// the teardown has returned

// Before the header: from then on a SIGTERM is the orderly stop, whatever start-up is doing.
void
catchterm(void)
{
	ender = dispatch_queue_create("ender", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
	    QOS_CLASS_USER_INITIATED, 0));
	downed = semmake();
	term = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0, ender);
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
	stop();
}

// The line of the status-74 ending: made on the ender, or once it has handed over to the
// main queue, there.
static const char *
unwritten(int err)
{
	static char m[128];

	snprintf(m, sizeof m, "The sound stream could not be written (error %d), so the capture stopped.", err);
	return m;
}

// The line of an ending given up, with the deadline it kept.
static const char *
gaveup(void)
{
	static char m[128];

	snprintf(m, sizeof m, "The sound system did not let go of the capture within %ld seconds, so the app stopped waiting for it.",
	    giveup / 1000);
	return m;
}

// On the main queue, where the Core Audio calls are made: the teardown in its fixed order,
// then what the ring still holds passed on, the stream ending on a frame boundary, then the
// ending's line. A write that failed, in the drain too, ends the stream with status 74 and
// its line in place of the ending's, as it would have mid-stream. The exit runs here, where
// no Core Audio call is under way once the teardown is back.
[[noreturn]] static void
teardown(int status, const char *why)
{
	AudioDeviceStop(agg, proc);
	if (proc)
		AudioDeviceDestroyIOProcID(agg, proc);
	removelisteners();
	AudioHardwareDestroyAggregateDevice(agg);
	AudioHardwareDestroyProcessTap(tap);
	dispatch_semaphore_signal(downed);
	int err = drain();
	if (err != 0) {
		status = EX_IOERR;
		why = unwritten(err);
	}
	if (why != nullptr)
		say(why);
	exit(status);
}

// Every ending but the failure and the EPIPE exit, on the ender: feed out of the ring, then
// the teardown on the main queue, and its deadline here. On Macs a stop, a listener removal
// or a property read has been seen never to return: a teardown not back giveup ms after the
// ending began, whatever call holds the main queue (start-up's, a listener's, the
// teardown's), is given up: the ending's status, its line and one that says so, and no
// exit-time handler runs while a Core Audio call is under way.
[[noreturn]] static void
quit(int status, const char *why, long ms)
{
	dispatch_time_t by = dispatch_time(DISPATCH_TIME_NOW, ms * NSEC_PER_MSEC);

	writesure(ms);
	// Another ending has begun (the writer exiting after EPIPE): let that exit be the only one.
	// halt() lets a feed that waits for room go before AudioDeviceStop, which waits for the
	// cycle in progress: with a reader that has stopped, it would hold that stop for good.
	if (!halt(&rb))
		for (;;)
			pause();
	dispatch_async(dispatch_get_main_queue(), ^{
		teardown(status, why);
	});
	if (dispatch_semaphore_wait(downed, by) != 0) {
		if (why != nullptr)
			say(why);
		say(gaveup());
		_exit(status);
	}
	// The main queue ends the process.
	for (;;)
		pause();
}

void
stop(void)
{
	dispatch_async(ender, ^{
		quit(0, nullptr, giveup);
	});
}

// The capture cannot go on truthfully: the user is told why, and the host can start again.
void
lost(const char *why)
{
	dispatch_async(ender, ^{
		quit(EX_TEMPFAIL, why, giveup);
	});
}

// Standard output fails for good (a full disk, a file-size limit, a broken connection):
// nothing of the capture reaches the host any more, and it is told so.
void
broken(int err)
{
	dispatch_async(ender, ^{
		quit(EX_IOERR, unwritten(err), giveup);
	});
}

// A read the listener made on a notice has not come back in answerms: the sound system holds
// the main queue, so the teardown cannot run there before the deadline, which counts from
// the read's start.
void
unanswered(void)
{
	dispatch_async(ender, ^{
		quit(EX_TEMPFAIL, "The sound device did not answer, so the capture stopped. Press Start again.",
		    giveup - answerms);
	});
}
