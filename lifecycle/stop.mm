// The two ways the host stops the tool, SIGTERM and the end of standard input, and the teardown.
#include "lifecycle/tap.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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
// in fixed pieces, so a line without end cannot grow anything.
void
watch(void)
{
	char buf[4096];

	for (;;) {
		ssize_t n = read(0, buf, sizeof buf);
		if (n > 0 || (n < 0 && errno == EINTR))
			continue;
		break;
	}
	dispatch_async(dispatch_get_main_queue(), ^{
		stop();
	});
}

void
stop(void)
{
	// feed is already exiting after EPIPE: let that exit be the only one.
	if (ending.exchange(1))
		for (;;)
			pause();
	AudioDeviceStop(agg, proc);
	if (proc)
		AudioDeviceDestroyIOProcID(agg, proc);
	AudioHardwareDestroyAggregateDevice(agg);
	AudioHardwareDestroyProcessTap(tap);
	exit(0);
}
