// The Core Audio hardware subset the tool uses; the stand-in simulates what is behind it.
#pragma once

#include <stdint.h>
#include <dispatch/dispatch.h>

#ifndef CF_ASSUME_NONNULL_BEGIN
#define CF_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define CF_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#endif

#ifdef __cplusplus
extern "C" {
#endif

CF_ASSUME_NONNULL_BEGIN

typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int16_t SInt16;
typedef uint64_t UInt64;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;

enum { noErr = 0 };

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

enum {
	kAudioObjectUnknown = 0,
	kAudioObjectSystemObject = 1,
};

typedef const struct __CFDictionary *CFDictionaryRef;

typedef struct AudioObjectPropertyAddress {
	AudioObjectPropertySelector mSelector;
	AudioObjectPropertyScope mScope;
	AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

typedef struct AudioStreamBasicDescription {
	Float64 mSampleRate;
	UInt32 mFormatID;
	UInt32 mFormatFlags;
	UInt32 mBytesPerPacket;
	UInt32 mFramesPerPacket;
	UInt32 mBytesPerFrame;
	UInt32 mChannelsPerFrame;
	UInt32 mBitsPerChannel;
	UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
	UInt32 mNumberChannels;
	UInt32 mDataByteSize;
	void *_Nullable mData;
} AudioBuffer;

typedef struct AudioBufferList {
	UInt32 mNumberBuffers;
	AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct SMPTETime {
	SInt16 mSubframes;
	SInt16 mSubframeDivisor;
	UInt32 mCounter;
	UInt32 mType;
	UInt32 mFlags;
	SInt16 mHours;
	SInt16 mMinutes;
	SInt16 mSeconds;
	SInt16 mFrames;
} SMPTETime;

typedef struct AudioTimeStamp {
	Float64 mSampleTime;
	UInt64 mHostTime;
	Float64 mRateScalar;
	UInt64 mWordClockTime;
	SMPTETime mSMPTETime;
	UInt32 mFlags;
	UInt32 mReserved;
} AudioTimeStamp;

enum : UInt32 {
	kAudioTimeStampSampleTimeValid = 1u << 0,
	kAudioTimeStampHostTimeValid = 1u << 1,
	kAudioTimeStampRateScalarValid = 1u << 2,
	kAudioTimeStampWordClockTimeValid = 1u << 3,
	kAudioTimeStampSMPTETimeValid = 1u << 4,
	kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

enum : UInt32 {
	kAudioObjectPropertyScopeGlobal = 0x676C6F62,			/* 'glob' */
	kAudioObjectPropertyElementMain = 0,
	kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270,	/* 'id2p' */
	kAudioProcessPropertyIsRunningOutput = 0x7069726F,		/* 'piro' */
	kAudioTapPropertyFormat = 0x74666D74,				/* 'tfmt' */
	kAudioDevicePropertyNominalSampleRate = 0x6E737274,		/* 'nsrt' */
	kAudioDevicePropertyDeviceIsAlive = 0x6C69766E,			/* 'livn' */
	kAudioHardwarePropertyServiceRestarted = 0x73727374,		/* 'srst' */
	kAudioFormatLinearPCM = 0x6C70636D,				/* 'lpcm' */
	kAudioFormatFlagIsFloat = 1u << 0,
	kAudioFormatFlagIsPacked = 1u << 3,
	kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp *inNow,
    const AudioBufferList *inInputData, const AudioTimeStamp *inInputTime,
    AudioBufferList *outOutputData, const AudioTimeStamp *inOutputTime, void *_Nullable inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;
typedef void (^AudioDeviceIOBlock)(const AudioTimeStamp *inNow, const AudioBufferList *inInputData,
    const AudioTimeStamp *inInputTime, AudioBufferList *outOutputData,
    const AudioTimeStamp *inOutputTime);
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
    const AudioObjectPropertyAddress *inAddresses);

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
    const AudioObjectPropertyAddress *inAddress, UInt32 inQualifierDataSize,
    const void *_Nullable inQualifierData, UInt32 *ioDataSize, void *outData);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID _Nullable *_Nonnull outIOProcID,
    AudioObjectID inDevice, dispatch_queue_t _Nullable inDispatchQueue, AudioDeviceIOBlock inIOBlock);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID _Nullable inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID _Nullable inProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
    const AudioObjectPropertyAddress *inAddress, dispatch_queue_t _Nullable inDispatchQueue,
    AudioObjectPropertyListenerBlock inListener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
    const AudioObjectPropertyAddress *inAddress, dispatch_queue_t _Nullable inDispatchQueue,
    AudioObjectPropertyListenerBlock inListener);

CF_ASSUME_NONNULL_END

#ifdef __cplusplus
}
#endif

#include <CoreAudio/HostTime.h>
