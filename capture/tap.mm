// The private process tap: everything but the host, muted while it is read.
#include "lifecycle/tap.h"

#include <string.h>

void
describe(void)
{
	NSMutableArray<NSNumber *> *leave = [NSMutableArray array];

	for (AudioObjectID o : mine)
		[leave addObject:@(o)];
	desc = [[CATapDescription alloc] initStereoGlobalTapButExcludeProcesses:leave];
	[desc setUUID:[NSUUID UUID]];
	[desc setName:@"Valdrun"];
	[desc setPrivate:YES];
	[desc setMuteBehavior:CATapMutedWhenTapped];
}

void
maketap(void)
{
	tap = 0;
	check(AudioHardwareCreateProcessTap(desc, &tap), "The sound tap");
}

void
readfmt(void)
{
	UInt32 fsize = sizeof fmt;
	AudioObjectPropertyAddress fad = addr(kAudioTapPropertyFormat);

	memset(&fmt, 0, sizeof fmt);
	check(AudioObjectGetPropertyData(tap, &fad, 0, nullptr, &fsize, &fmt), "The sound tap's format");
}

// 32-bit float linear PCM only, at a rate the header can state (a whole number of at
// least 1 Hz), should the device's own rate not be read.
void
vet(void)
{
	bool pcm = fmt.mFormatID == kAudioFormatLinearPCM &&
	    (fmt.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && fmt.mBitsPerChannel == 32;

	if (!pcm || !fits(fmt.mSampleRate))
		fail("The sound tap gives a format this app does not read");
}
