// Foundation in the stand-in: literals, lookups, UUIDs, JSON, and the misuse it refuses.
#include "sim.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

TEST(Foundation, LiteralsRoundTripThroughJson)
{
	unsigned int n = 4000000000u;
	NSDictionary *d = @{
		@"name" : @"Valdrun tap",
		@"private" : @YES,
		@"stacked" : @NO,
		@"number" : @(n),
		@"empty" : @[],
		@"nested" : @[ @{@"uid" : @"x\"y\\z", @"drift" : @YES} ],
		@"nothing" : @{},
	};
	EXPECT_EQ(simjson(d), "{\"name\":\"Valdrun tap\",\"private\":true,\"stacked\":false,"
			      "\"number\":4000000000,\"empty\":[],\"nested\":[{\"uid\":\"x\\\"y\\\\z\","
			      "\"drift\":true}],\"nothing\":{}}");
	EXPECT_EQ(simjson(@[ @1u, @"a" ]), "[1,\"a\"]");
	EXPECT_EQ(simjson(@"plain"), "\"plain\"");
	EXPECT_EQ(simjson(nil), "null");
}

TEST(Foundation, DictionaryKeepsInsertionOrderAndComparesContent)
{
	NSDictionary *d = @{@"zeta" : @1u, @"alpha" : @2u, @"mid" : @3u};
	EXPECT_EQ([d count], 3u);
	NSArray *k = [d allKeys];
	ASSERT_EQ([k count], 3u);
	EXPECT_STREQ([[k objectAtIndex:0] UTF8String], "zeta");
	EXPECT_STREQ([[k objectAtIndex:1] UTF8String], "alpha");
	EXPECT_STREQ([[k objectAtIndex:2] UTF8String], "mid");
	EXPECT_EQ([[d objectForKey:simstring("alpha")] unsignedIntValue], 2u);
	EXPECT_EQ([d objectForKey:@"absent"], nil);
	EXPECT_EQ(simjson(d), "{\"zeta\":1,\"alpha\":2,\"mid\":3}");
}

TEST(Foundation, StringsAndNumbers)
{
	NSString *s = simstring("h\xc3\xa9llo \xf0\x9f\x8e\xb5");
	EXPECT_STREQ([s UTF8String], "h\xc3\xa9llo \xf0\x9f\x8e\xb5");
	EXPECT_EQ([s length], 8u);	// UTF-16 units: h é l l o space, and a surrogate pair
	EXPECT_EQ([@"abc" length], 3u);
	EXPECT_STREQ([@"" UTF8String], "");
	EXPECT_TRUE([@"abc" isKindOfClass:[NSString class]]);
	EXPECT_TRUE([s isKindOfClass:[NSString class]]);
	EXPECT_FALSE([s isKindOfClass:[NSNumber class]]);

	EXPECT_TRUE(simisbool(@YES));
	EXPECT_TRUE(simisbool(@NO));
	EXPECT_TRUE(simisbool([NSNumber numberWithBool:YES]));
	EXPECT_FALSE(simisbool(@1u));
	EXPECT_FALSE(simisbool(nil));
	EXPECT_TRUE([@YES boolValue]);
	EXPECT_FALSE([@NO boolValue]);
	EXPECT_EQ([@YES unsignedIntValue], 1u);
	EXPECT_EQ([@7u unsignedIntValue], 7u);
	EXPECT_TRUE([@7u boolValue]);
}

TEST(Foundation, ArraysAndAlloc)
{
	NSMutableArray<NSNumber *> *m = [NSMutableArray array];
	EXPECT_TRUE([m isKindOfClass:[NSMutableArray class]]);
	EXPECT_TRUE([m isKindOfClass:[NSArray class]]);
	EXPECT_FALSE([@[] isKindOfClass:[NSMutableArray class]]);
	for (unsigned int i = 0; i < 5; i++)
		[m addObject:@(i)];
	EXPECT_EQ([m count], 5u);
	EXPECT_EQ([[m objectAtIndexedSubscript:3] unsignedIntValue], 3u);
	EXPECT_EQ(simjson(m), "[0,1,2,3,4]");

	NSMutableArray *n = [NSMutableArray new];
	[n addObject:@"x"];
	EXPECT_EQ(simjson(n), "[\"x\"]");
	EXPECT_EQ(simjson([[NSDictionary alloc] init]), "{}");
	EXPECT_EQ(simjson([[NSArray alloc] init]), "[]");
}

TEST(Foundation, UUIDsAreDistinctWellFormedUpperCase)
{
	std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
	std::set<std::string> seen;
	for (int i = 0; i < 1000; i++) {
		NSUUID *u = i % 2 ? [NSUUID UUID] : [[NSUUID alloc] init];
		std::string s = [[u UUIDString] UTF8String];
		EXPECT_EQ(s.size(), 36u);
		EXPECT_TRUE(std::regex_match(s, form)) << s;
		EXPECT_EQ([[u UUIDString] UTF8String], s);	// stable for one UUID
		seen.insert(s);
	}
	EXPECT_EQ(seen.size(), 1000u);
}

using FoundationDeathTest = ::testing::Test;

TEST(FoundationDeathTest, MisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	id none = nil;
	EXPECT_DEATH(({ id a[] = {@"a", none}; [NSArray arrayWithObjects:a count:2]; }),
	    "valdrun sim: misuse: nil element 1");
	EXPECT_DEATH([[NSMutableArray array] addObject:none], "valdrun sim: misuse: nil added");
	EXPECT_DEATH([@[ @1u ] objectAtIndex:1], "valdrun sim: misuse: index 1 beyond");
	NSString *again = simstring("k");
	EXPECT_DEATH((void)(@{@"k" : @1u, again : @2u}), "valdrun sim: misuse: duplicate key \"k\"");
	EXPECT_DEATH(({ id v[] = {none}; id k[] = {@"k"};
		[NSDictionary dictionaryWithObjects:v forKeys:k count:1]; }),
	    "valdrun sim: misuse: nil value");
	EXPECT_DEATH([@{} objectForKey:none], "valdrun sim: misuse: objectForKey: with a nil key");
	EXPECT_DEATH(simjson([NSUUID UUID]), "valdrun sim: misuse: simjson");
	EXPECT_EXIT(simdie("valdrun sim: world.json: key \"x\""), ::testing::ExitedWithCode(97),
	    "^valdrun sim: world.json: key \"x\"\n$");
}
