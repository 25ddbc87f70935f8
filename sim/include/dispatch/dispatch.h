// The dispatch subset the tool uses, served by real threads in the stand-in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DISPATCH_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define DISPATCH_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")

// QoS classes are an enumeration: a plain number is not one.
#if defined(__cplusplus) || defined(__OBJC__)
typedef enum qos_class_t : unsigned int {
#else
typedef unsigned int qos_class_t;
enum {
#endif
	QOS_CLASS_USER_INTERACTIVE = 0x21,
	QOS_CLASS_USER_INITIATED = 0x19,
	QOS_CLASS_DEFAULT = 0x15,
	QOS_CLASS_UTILITY = 0x11,
	QOS_CLASS_BACKGROUND = 0x09,
	QOS_CLASS_UNSPECIFIED = 0x00,
#if defined(__cplusplus) || defined(__OBJC__)
} qos_class_t;
#else
};
#endif
typedef qos_class_t dispatch_qos_class_t;

DISPATCH_ASSUME_NONNULL_BEGIN

#ifdef __OBJC__
// Dispatch objects are Objective-C objects, as under ARC on macOS: ARC retains and releases
// them, and a queue is no void pointer.
@class NSObject;
@protocol OS_dispatch_object
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_queue_attr <OS_dispatch_object>
@end
@protocol OS_dispatch_source <OS_dispatch_object>
@end
@protocol OS_dispatch_semaphore <OS_dispatch_object>
@end
typedef NSObject<OS_dispatch_object> *dispatch_object_t;
typedef NSObject<OS_dispatch_queue> *dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_attr> *dispatch_queue_attr_t;
typedef NSObject<OS_dispatch_source> *dispatch_source_t;
typedef NSObject<OS_dispatch_semaphore> *dispatch_semaphore_t;
#elif defined(__cplusplus)
typedef struct dispatch_object_s {
} *dispatch_object_t;
typedef struct dispatch_queue_s : public dispatch_object_s {
} *dispatch_queue_t;
typedef struct dispatch_queue_attr_s : public dispatch_object_s {
} *dispatch_queue_attr_t;
typedef struct dispatch_source_s : public dispatch_object_s {
} *dispatch_source_t;
typedef struct dispatch_semaphore_s : public dispatch_object_s {
} *dispatch_semaphore_t;
#else
typedef struct dispatch_queue_s *dispatch_queue_t;
typedef struct dispatch_queue_attr_s *dispatch_queue_attr_t;
typedef struct dispatch_source_s *dispatch_source_t;
typedef struct dispatch_semaphore_s *dispatch_semaphore_t;
typedef union {
	struct dispatch_queue_s *_dq;
	struct dispatch_queue_attr_s *_dqa;
	struct dispatch_source_s *_ds;
	struct dispatch_semaphore_s *_dsema;
} dispatch_object_t __attribute__((__transparent_union__));
#endif

typedef const struct dispatch_source_type_s *dispatch_source_type_t;
typedef void (^dispatch_block_t)(void);

#define DISPATCH_QUEUE_SERIAL NULL

// A moment, as a number only dispatch_time makes: not nanoseconds on macOS. uint64_t is
// unsigned long long there.
typedef unsigned long long dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

#ifdef __cplusplus
extern "C" {
#endif

extern const struct dispatch_source_type_s _dispatch_source_type_signal;
#define DISPATCH_SOURCE_TYPE_SIGNAL (&_dispatch_source_type_signal)

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t _Nullable attr,
    dispatch_qos_class_t qos_class, int relative_priority);
dispatch_queue_t dispatch_queue_create(const char *_Nullable label, dispatch_queue_attr_t _Nullable attr);
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
    uintptr_t mask, dispatch_queue_t _Nullable queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t _Nullable handler);
void dispatch_resume(dispatch_object_t object);
__attribute__((noreturn)) void dispatch_main(void);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);

#ifdef __cplusplus
}
#endif

DISPATCH_ASSUME_NONNULL_END
