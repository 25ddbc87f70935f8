// The few Foundation classes the tool touches, on GCC's Objective-C runtime.
#pragma once

#include <stddef.h>

typedef signed char BOOL;
#define YES __objc_yes
#define NO __objc_no
#ifndef nil
#define nil ((id)0)
#endif

typedef long NSInteger;
typedef unsigned long NSUInteger;

__attribute__((objc_root_class))
@interface NSObject {
	Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
- (BOOL)isKindOfClass:(Class)cls;
@end

@interface NSString : NSObject
- (const char *)UTF8String;
- (NSUInteger)length;
@end

// The class of @"..." literals; its layout is what the compiler emits for them.
@interface NSConstantString : NSString {
	const char *c_string;
	unsigned int len;
}
@end

@interface NSNumber : NSObject
+ (NSNumber *)numberWithBool:(BOOL)value;
+ (NSNumber *)numberWithUnsignedInt:(unsigned int)value;
- (BOOL)boolValue;
- (unsigned int)unsignedIntValue;
@end

@interface NSArray<ObjectType> : NSObject
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)count;
- (NSUInteger)count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)index;
@end

@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)object;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject
+ (instancetype)dictionaryWithObjects:(const ObjectType[])objects forKeys:(const KeyType[])keys
				count:(NSUInteger)count;
- (NSUInteger)count;
- (ObjectType)objectForKey:(KeyType)key;
- (NSArray<KeyType> *)allKeys;
@end

@interface NSUUID : NSObject
+ (instancetype)UUID;
- (NSString *)UUIDString;
@end
