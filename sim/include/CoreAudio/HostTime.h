// The host clock: the clock of IO time stamps' mHostTime, counted in ticks, not nanoseconds.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t AudioGetCurrentHostTime(void);
uint64_t AudioConvertHostTimeToNanos(uint64_t inHostTime);
uint64_t AudioConvertNanosToHostTime(uint64_t inNanos);

#ifdef __cplusplus
}
#endif
