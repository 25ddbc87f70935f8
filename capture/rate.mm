// The device's rate, which the stream states, and what ends the stream when it no longer
// holds: the rate changing, the device dying, the sound server restarting.
#include "lifecycle/tap.h"

// What the listeners hear, in the order they are added: the device's rate and liveness,
// and the system object's restart.
static const AudioObjectPropertySelector sels[] = {
	kAudioDevicePropertyNominalSampleRate,
	kAudioDevicePropertyDeviceIsAlive,
	kAudioHardwarePropertyServiceRestarted,
};
static bool added[3];		// the listener for sels[i] was added
static sem begun;		// a read on a notice has begun
static sem back;		// and has returned

static AudioObjectID
whose(int i)
{
	return sels[i] == kAudioHardwarePropertyServiceRestarted ? sys : agg;
}

// A rate the header can state: finite, at least 1 Hz, its whole part a signed 64-bit number.
bool
fits(double r)
{
	return r >= 1 && r < 9223372036854775808.0;
}

// The device's nominal rate; false when it cannot be read or is no rate at all.
static bool
nominal(int64_t *r)
{
	AudioObjectPropertyAddress a = addr(kAudioDevicePropertyNominalSampleRate);
	Float64 v = 0;
	UInt32 size = sizeof v;

	if (AudioObjectGetPropertyData(agg, &a, 0, nullptr, &size, &v) != 0 || !fits(v))
		return false;
	*r = (int64_t)v;
	return true;
}

// The device delivers at its own rate, which may differ from the tap's format (a tap reads
// 48000 Hz on a device that runs at 44100); the tap's rate stands in when the device's
// cannot be read.
void
readrate(void)
{
	rate = (int64_t)fmt.mSampleRate;
	nominal(&rate);
}

// Runs on the main queue, like the teardown, so the two never overlap. Once an ending has
// begun a notification changes nothing: one queued behind the teardown would read a device
// that is gone. A notification that leaves the rate as the header states it changes nothing;
// nor does a rate that cannot be read, as the capture may well go on. A device that cannot
// say it is alive is taken for gone: no frames come from it.
static void
heard(AudioObjectPropertySelector sel)
{
	AudioObjectPropertyAddress a = addr(kAudioDevicePropertyDeviceIsAlive);
	UInt32 alive = 0;
	UInt32 size = sizeof alive;
	int64_t r;

	if (ending.load())
		return;
	if (sel == kAudioDevicePropertyNominalSampleRate) {
		dispatch_semaphore_signal(begun);
		bool changed = nominal(&r) && r != rate;
		dispatch_semaphore_signal(back);
		if (changed)
			lost("The sound device changed its sample rate, so the capture stopped. Press Start again.");
	}
	if (sel == kAudioDevicePropertyDeviceIsAlive) {
		dispatch_semaphore_signal(begun);
		bool gone = AudioObjectGetPropertyData(agg, &a, 0, nullptr, &size, &alive) != 0 || alive == 0;
		dispatch_semaphore_signal(back);
		if (gone)
			lost("The sound device went away, so the capture stopped. Press Start again.");
	}
	if (sel == kAudioHardwarePropertyServiceRestarted)
		lost("The sound system restarted, so the capture stopped. Press Start again.");
}

// The reads that notices make, one after another on the main queue, each watched from a
// thread of its own: one not back in answerms holds the main queue, where no ending could
// then run, and ends the capture. The watch waits on the reads, it never looks by itself.
static void
watchreads(void)
{
	for (;;) {
		dispatch_semaphore_wait(begun, DISPATCH_TIME_FOREVER);
		if (dispatch_semaphore_wait(back, dispatch_time(DISPATCH_TIME_NOW, answerms * NSEC_PER_MSEC)) != 0) {
			unanswered();
			return;
		}
	}
}

// Added before the rate is read, so that no change after the read goes unheard: what a
// listener hears waits in the main queue until the main loop runs. A listener that cannot
// be added costs no capture: the stream runs as it would without it.
void
addlisteners(void)
{
	begun = semmake();
	back = semmake();
	dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
		watchreads();
	});
	ear = ^(UInt32 n, const AudioObjectPropertyAddress *at) {
		for (UInt32 i = 0; i < n; i++)
			heard(at[i].mSelector);
	};
	for (int i = 0; i < 3; i++) {
		AudioObjectPropertyAddress a = addr(sels[i]);
		added[i] = AudioObjectAddPropertyListenerBlock(whose(i), &a, dispatch_get_main_queue(), ear) == 0;
	}
}

// Part of the teardown; a removal that fails changes nothing.
void
removelisteners(void)
{
	for (int i = 0; i < 3; i++) {
		AudioObjectPropertyAddress a = addr(sels[i]);
		if (added[i])
			AudioObjectRemovePropertyListenerBlock(whose(i), &a, dispatch_get_main_queue(), ear);
	}
}
