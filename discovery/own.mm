// The host's Core Audio process objects, and the bounded wait for its sound output.
#include "lifecycle/tap.h"

#include <unistd.h>

// A PID whose query fails or yields no object is left out.
std::vector<AudioObjectID>
own(void)
{
	std::vector<AudioObjectID> r;
	AudioObjectPropertyAddress a = addr(kAudioHardwarePropertyTranslatePIDToProcessObject);

	for (SInt32 p : pids) {
		AudioObjectID o = 0;
		UInt32 size = sizeof o;
		if (AudioObjectGetPropertyData(sys, &a, sizeof p, &p, &size, &o) == 0 && o != 0)
			r.push_back(o);
	}
	return r;
}

bool
playing(AudioObjectID object)
{
	AudioObjectPropertyAddress a = addr(kAudioProcessPropertyIsRunningOutput);
	UInt32 v = 0;
	UInt32 size = sizeof v;

	return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &v) == 0 && v != 0;
}

// Tests in order and stops at the first object that plays.
static bool
anyplaying(void)
{
	for (AudioObjectID o : mine)
		if (playing(o))
			return true;
	return false;
}

// Always settlepasses passes; only a pass that finds nothing playing sleeps and resolves
// again, so a host whose output starts late, or whose objects appear late, is still found.
void
settle(void)
{
	for (int i = 0; i < settlepasses; i++) {
		if (!pids.empty() && !anyplaying()) {
			usleep(settlems * 1000);
			mine = own();
		}
	}
}

void
decide(void)
{
	if (!pids.empty() && !anyplaying())
		fail("Valdrun's own sound output was not found, so the sound tap was not started. Press Start again.");
}
