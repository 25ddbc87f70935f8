// The tap description: which processes a tap mixes, and how it behaves.
#pragma once

#include <Foundation/Foundation.h>

typedef NSInteger CATapMuteBehavior;
enum : NSInteger {
	CATapUnmuted = 0,
	CATapMuted = 1,
	CATapMutedWhenTapped = 2,
};

@interface CATapDescription : NSObject
- (instancetype)initStereoGlobalTapButExcludeProcesses:(NSArray<NSNumber *> *)processes;
- (NSUUID *)UUID;
- (void)setUUID:(NSUUID *)uuid;
- (NSString *)name;
- (void)setName:(NSString *)name;
- (BOOL)isPrivate;
- (void)setPrivate:(BOOL)flag;
- (CATapMuteBehavior)muteBehavior;
- (void)setMuteBehavior:(CATapMuteBehavior)behavior;
@end
