// The private aggregate device that carries the tap and nothing else.
#include "lifecycle/tap.h"

void
makedev(void)
{
	// The tap's entry names the UUID read back from the description.
	NSString *tapuid = [[desc UUID] UUIDString];

	NSDictionary *dev = @{
		@kAudioAggregateDeviceNameKey : @"Valdrun tap",
		@kAudioAggregateDeviceUIDKey : [[NSUUID UUID] UUIDString],
		@kAudioAggregateDeviceIsPrivateKey : @YES,
		@kAudioAggregateDeviceIsStackedKey : @NO,
		@kAudioAggregateDeviceTapAutoStartKey : @YES,
		@kAudioAggregateDeviceSubDeviceListKey : @[],
		@kAudioAggregateDeviceTapListKey : @[ @{
			@kAudioSubTapUIDKey : tapuid,
			@kAudioSubTapDriftCompensationKey : @YES,
		} ],
	};
	agg = 0;
	check(AudioHardwareCreateAggregateDevice((__bridge CFDictionaryRef)dev, &agg), "The tap device");
}
