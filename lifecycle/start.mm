// The start-up sequence and the state it fills in, one stage after another.
#include "lifecycle/tap.h"

#include <signal.h>

#include <algorithm>

AudioObjectID sys;
std::vector<SInt32> pids;
std::vector<AudioObjectID> mine;
CATapDescription *desc;
AudioObjectID tap;
AudioStreamBasicDescription fmt;
AudioObjectID agg;
AudioObjectPropertyListenerBlock ear;
int64_t rate;
long latency;
AudioDeviceIOProcID proc;

void
start(int argc, char **argv)
{
	usage(argc, argv);
	latency = budget(argc, argv);
	sys = kAudioObjectSystemObject;
	pids = parse(argc, argv);
	mine = own();
	settle();
	decide();
	describe();
	maketap();
	readfmt();
	vet();
	makedev();
	addlisteners();
	readrate();
	// Before the header, so that memory too short for the ring is a start-up failure that
	// leaves standard output untouched.
	if (!ringmake(&rb, rate))
		fail("There is not enough memory to capture the sound");
	// The budget's frames, at least one and at most half the ring, so that a budget never
	// waits for a full ring, which would hold up feed.
	rb.budget = std::clamp<int64_t>(rate / 1000 * latency + rate % 1000 * latency / 1000, 1, rb.n / 2);
	signal(SIGXFSZ, SIG_IGN);	// a file-size limit shows up as EFBIG, in the header's write too
	// A host that has the header may send SIGTERM while the device is still starting,
	// which can take long on a Mac, or never end: from the header on, it gets the orderly
	// stop, whose teardown runs once start-up is done, or is given up at its deadline.
	catchterm();
	header();
	signal(SIGPIPE, SIG_IGN);	// a vanished reader shows up as EPIPE in the writer
	spool();
	// The end of input, like SIGTERM, is heard while the device starts.
	dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
		watch();
	});
	startio();
	dispatch_main();
}
