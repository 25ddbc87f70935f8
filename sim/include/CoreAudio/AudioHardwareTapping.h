// Process taps: Objective-C only, as they take a tap description.
#pragma once

#include <CoreAudio/CoreAudio.h>

@class CATapDescription;

extern "C" OSStatus AudioHardwareCreateProcessTap(CATapDescription *inDescription, AudioObjectID *outTapID);
extern "C" OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
