// The Foundation classes the tool touches, on GCC's Objective-C runtime.
//
// The public classes are abstract; +alloc on one of them makes an instance of a private
// concrete subclass that holds the data (the fragile ABI of this runtime does not allow
// ivars the header does not show). Nothing is ever freed: the tool never releases, so
// every object +alloc makes stays reachable from an append-only registry, which keeps
// LeakSanitizer quiet.
#include "sim.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <string>
#include <vector>

// GCC's <objc/objc.h> is not included (its YES/NO macros break @YES).
extern "C" id class_createInstance(Class cls, size_t extra);
extern "C" Class class_getSuperclass(Class cls);
extern "C" const char *object_getClassName(id object);

// ---- failures ----

void
simdie(const std::string &message)
{
	std::string line = message + "\n";
	ssize_t n = write(2, line.data(), line.size());
	(void)n;
	_exit(97);
}

void
misuse(const std::string &what)
{
	std::string line = "valdrun sim: misuse: " + what + "\n";
	ssize_t n = write(2, line.data(), line.size());
	(void)n;
	abort();
}

// ---- the registry of every object ever made ----

static pthread_mutex_t regm = PTHREAD_MUTEX_INITIALIZER;
static id *reg;		// heap, grows, never freed
static size_t regn, regcap;

static id
make(Class cls)
{
	id o = class_createInstance(cls, 0);
	if (o == nil)
		simdie("valdrun sim: out of memory making an object");
	pthread_mutex_lock(&regm);
	if (regn == regcap) {
		size_t cap = regcap ? 2 * regcap : 1024;
		id *r = (id *)realloc(reg, cap * sizeof(id));
		if (r == nullptr)
			simdie("valdrun sim: out of memory in the object registry");
		reg = r;
		regcap = cap;
	}
	reg[regn++] = o;
	pthread_mutex_unlock(&regm);
	return o;
}

static Class
classof(id o)
{
	return *(Class *)(void *)o;	// isa is the first word on this runtime
}

static bool
kindof(id o, Class cls)
{
	if (o == nil)
		return false;
	for (Class c = classof(o); c != (Class)0; c = class_getSuperclass(c))
		if (c == cls)
			return true;
	return false;
}

static std::string
nameof(id o)
{
	return o == nil ? "nil" : object_getClassName(o);
}

// ---- private methods the concrete classes provide ----

@interface NSString (Sim)
- (const char *)simbytes;
- (size_t)simsize;
@end

@interface NSArray (Sim)
- (std::vector<id> *)simitems;
@end

@interface SimString : NSString {
	char *bytes;	// heap copy, NUL-terminated
	size_t size;	// bytes, without the NUL
}
- (id)siminit:(const char *)p size:(size_t)n;
@end

@interface SimNumber : NSNumber {
	unsigned int value;
	BOOL isbool;
}
- (id)siminit:(unsigned int)v bool:(BOOL)b;
- (BOOL)simisbool;
@end

@interface SimArray : NSArray {
	std::vector<id> *items;
}
@end

@interface SimMutableArray : NSMutableArray {
	std::vector<id> *items;
}
@end

@interface SimDictionary : NSDictionary {
	std::vector<id> *keys;		// insertion order
	std::vector<id> *values;
}
- (id)siminit:(const id *)v keys:(const id *)k count:(NSUInteger)n;
- (std::vector<id> *)simkeys;
- (std::vector<id> *)simvalues;
@end

@interface SimUUID : NSUUID {
	unsigned char bytes[16];
}
@end

// ---- NSObject ----

@implementation NSObject
+ (instancetype)alloc
{
	return make(self);
}

+ (instancetype)new
{
	return [[self alloc] init];
}

- (instancetype)init
{
	return self;
}

- (BOOL)isKindOfClass:(Class)cls
{
	return kindof(self, cls);
}

+ (Class)class
{
	return self;
}

- (Class)class
{
	return classof(self);
}
@end

// ---- strings ----

static bool
samestring(NSString *a, NSString *b)
{
	size_t n = [a simsize];
	return n == [b simsize] && memcmp([a simbytes], [b simbytes], n) == 0;
}

// UTF-16 code units, as the real -length counts them.
static NSUInteger
utf16len(const char *p, size_t n)
{
	NSUInteger units = 0;
	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)p[i];
		if ((c & 0xc0) == 0x80)
			continue;		// continuation byte
		units += c >= 0xf0 ? 2 : 1;	// four-byte sequences need a surrogate pair
	}
	return units;
}

@implementation NSString
+ (instancetype)alloc
{
	if (self == [NSString class])
		return [SimString alloc];
	return [super alloc];
}

- (const char *)UTF8String
{
	return [self simbytes];
}

- (NSUInteger)length
{
	return utf16len([self simbytes], [self simsize]);
}

- (const char *)simbytes
{
	misuse("abstract NSString used");
}

- (size_t)simsize
{
	misuse("abstract NSString used");
}
@end

@implementation NSConstantString
- (const char *)simbytes
{
	return c_string ? c_string : "";
}

- (size_t)simsize
{
	return c_string ? len : 0;
}
@end

@implementation SimString
- (instancetype)init
{
	return [self siminit:"" size:0];
}

- (id)siminit:(const char *)p size:(size_t)n
{
	bytes = (char *)malloc(n + 1);
	if (bytes == nullptr)
		simdie("valdrun sim: out of memory making a string");
	memcpy(bytes, p, n);
	bytes[n] = 0;
	size = n;
	return self;
}

- (const char *)simbytes
{
	return bytes;
}

- (size_t)simsize
{
	return size;
}
@end

NSString *
simstring(const char *utf8)
{
	if (utf8 == nullptr)
		misuse("simstring(NULL)");
	return [[SimString alloc] siminit:utf8 size:strlen(utf8)];
}

// ---- numbers ----

@implementation NSNumber
+ (instancetype)alloc
{
	if (self == [NSNumber class])
		return [SimNumber alloc];
	return [super alloc];
}

+ (NSNumber *)numberWithBool:(BOOL)v
{
	return [[SimNumber alloc] siminit:(v ? 1 : 0) bool:YES];
}

+ (NSNumber *)numberWithUnsignedInt:(unsigned int)v
{
	return [[SimNumber alloc] siminit:v bool:NO];
}

- (BOOL)boolValue
{
	return [self unsignedIntValue] != 0;
}

- (unsigned int)unsignedIntValue
{
	misuse("abstract NSNumber used");
}
@end

@implementation SimNumber
- (id)siminit:(unsigned int)v bool:(BOOL)b
{
	value = v;
	isbool = b;
	return self;
}

- (unsigned int)unsignedIntValue
{
	return value;
}

- (BOOL)simisbool
{
	return isbool;
}
@end

bool
simisbool(NSNumber *n)
{
	return kindof(n, [SimNumber class]) && [(SimNumber *)n simisbool];
}

// ---- arrays ----

static void
checkitems(const id *objects, NSUInteger count)
{
	if (count > 0 && objects == nullptr)
		misuse("array made from a null C array");
	for (NSUInteger i = 0; i < count; i++)
		if (objects[i] == nil)
			misuse("nil element " + std::to_string(i) + " in an array");
}

@implementation NSArray
+ (instancetype)alloc
{
	if (self == [NSArray class])
		return [SimArray alloc];
	return [super alloc];
}

+ (instancetype)arrayWithObjects:(const id[])objects count:(NSUInteger)count
{
	checkitems(objects, count);
	NSArray *a = [[self alloc] init];
	if (count > 0)
		[a simitems]->assign(objects, objects + count);
	return a;
}

- (NSUInteger)count
{
	return [self simitems]->size();
}

- (id)objectAtIndex:(NSUInteger)index
{
	std::vector<id> *v = [self simitems];
	if (index >= v->size())
		misuse("index " + std::to_string(index) + " beyond an array of " +
		    std::to_string(v->size()));
	return (*v)[index];
}

- (id)objectAtIndexedSubscript:(NSUInteger)index
{
	return [self objectAtIndex:index];
}

- (std::vector<id> *)simitems
{
	misuse("abstract NSArray used");
}
@end

@implementation NSMutableArray
+ (instancetype)alloc
{
	if (self == [NSMutableArray class])
		return [SimMutableArray alloc];
	return [super alloc];
}

+ (instancetype)array
{
	return [[self alloc] init];
}

- (void)addObject:(id)object
{
	if (object == nil)
		misuse("nil added to an array");
	[self simitems]->push_back(object);
}
@end

@implementation SimArray
- (instancetype)init
{
	items = new std::vector<id>();
	return self;
}

- (std::vector<id> *)simitems
{
	return items;
}
@end

@implementation SimMutableArray
- (instancetype)init
{
	items = new std::vector<id>();
	return self;
}

- (std::vector<id> *)simitems
{
	return items;
}
@end

// ---- dictionaries ----

@implementation NSDictionary
+ (instancetype)alloc
{
	if (self == [NSDictionary class])
		return [SimDictionary alloc];
	return [super alloc];
}

+ (instancetype)dictionaryWithObjects:(const id[])objects forKeys:(const id[])keys
				count:(NSUInteger)count
{
	return [[self alloc] siminit:objects keys:keys count:count];
}

- (NSUInteger)count
{
	return [(SimDictionary *)self simkeys]->size();
}

- (id)objectForKey:(id)key
{
	if (key == nil)
		misuse("objectForKey: with a nil key");
	if (!kindof(key, [NSString class]))
		misuse("objectForKey: with a key of class " + nameof(key) + ", not a string");
	std::vector<id> *k = [(SimDictionary *)self simkeys];
	for (size_t i = 0; i < k->size(); i++)
		if (samestring((*k)[i], key))
			return (*[(SimDictionary *)self simvalues])[i];
	return nil;
}

- (NSArray *)allKeys
{
	std::vector<id> *k = [(SimDictionary *)self simkeys];
	return [NSArray arrayWithObjects:k->data() count:k->size()];
}

- (id)siminit:(const id *)v keys:(const id *)k count:(NSUInteger)n
{
	(void)v, (void)k, (void)n;
	misuse("abstract NSDictionary used");
}

- (std::vector<id> *)simkeys
{
	misuse("abstract NSDictionary used");
}

- (std::vector<id> *)simvalues
{
	misuse("abstract NSDictionary used");
}
@end

@implementation SimDictionary
- (instancetype)init
{
	return [self siminit:nullptr keys:nullptr count:0];
}

- (id)siminit:(const id *)v keys:(const id *)k count:(NSUInteger)n
{
	if (n > 0 && (v == nullptr || k == nullptr))
		misuse("dictionary made from a null C array");
	keys = new std::vector<id>();
	values = new std::vector<id>();
	for (NSUInteger i = 0; i < n; i++) {
		if (k[i] == nil)
			misuse("nil key " + std::to_string(i) + " in a dictionary");
		if (!kindof(k[i], [NSString class]))
			misuse("dictionary key " + std::to_string(i) + " of class " + nameof(k[i]) +
			    ", not a string");
		if (v[i] == nil)
			misuse(std::string("nil value for key \"") + [k[i] simbytes] +
			    "\" in a dictionary");
		for (id seen : *keys)
			if (samestring(seen, k[i]))
				misuse(std::string("duplicate key \"") + [k[i] simbytes] +
				    "\" in a dictionary");
		keys->push_back(k[i]);
		values->push_back(v[i]);
	}
	return self;
}

- (std::vector<id> *)simkeys
{
	return keys;
}

- (std::vector<id> *)simvalues
{
	return values;
}
@end

// ---- UUIDs ----

@implementation NSUUID
+ (instancetype)alloc
{
	if (self == [NSUUID class])
		return [SimUUID alloc];
	return [super alloc];
}

+ (instancetype)UUID
{
	return [[self alloc] init];
}

- (NSString *)UUIDString
{
	misuse("abstract NSUUID used");
}
@end

@implementation SimUUID
- (instancetype)init
{
	size_t got = 0;
	while (got < sizeof bytes) {
		ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
		if (n > 0)
			got += (size_t)n;
		else if (n < 0 && errno != EINTR)
			simdie(std::string("valdrun sim: getrandom: ") + strerror(errno));
	}
	bytes[6] = (unsigned char)((bytes[6] & 0x0f) | 0x40);	// version 4
	bytes[8] = (unsigned char)((bytes[8] & 0x3f) | 0x80);	// RFC 4122 variant
	return self;
}

- (NSString *)UUIDString
{
	static const char hex[] = "0123456789ABCDEF";
	char s[37];
	size_t j = 0;
	for (size_t i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			s[j++] = '-';
		s[j++] = hex[bytes[i] >> 4];
		s[j++] = hex[bytes[i] & 15];
	}
	s[j] = 0;
	return simstring(s);
}
@end

// ---- JSON ----

static nlohmann::ordered_json
tojson(id o)
{
	if (o == nil)
		return nullptr;
	if (kindof(o, [NSDictionary class])) {
		nlohmann::ordered_json j = nlohmann::ordered_json::object();
		std::vector<id> *k = [(SimDictionary *)o simkeys];
		std::vector<id> *v = [(SimDictionary *)o simvalues];
		for (size_t i = 0; i < k->size(); i++)
			j[std::string([(*k)[i] simbytes], [(*k)[i] simsize])] = tojson((*v)[i]);
		return j;
	}
	if (kindof(o, [NSArray class])) {
		nlohmann::ordered_json j = nlohmann::ordered_json::array();
		for (id e : *[(NSArray *)o simitems])
			j.push_back(tojson(e));
		return j;
	}
	if (kindof(o, [NSString class]))
		return std::string([(NSString *)o simbytes], [(NSString *)o simsize]);
	if (kindof(o, [NSNumber class])) {
		if (simisbool(o))
			return (bool)[(NSNumber *)o boolValue];
		return [(NSNumber *)o unsignedIntValue];
	}
	misuse("simjson: an object of class " + nameof(o) +
	    " is not a dictionary, array, string or number");
}

std::string
simjson(id object)
{
	return tojson(object).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
