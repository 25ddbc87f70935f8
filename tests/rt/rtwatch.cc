// Preloaded into valdrun-tap: counts, on the IO queue's thread and only while the IO block
// runs, every call that may allocate, lock, sleep, write, wake a thread or wait for one, and
// at exit writes the counts to the file named by VALDRUN_RT_COUNTS. The first time the IO
// block waits on a semaphore it makes the file VALDRUN_RT_WAITED names, if set, so that a test
// can see that feed waits for room. The stand-in's dispatch
// semaphores post and wait on a POSIX semaphore only when a thread is to be woken or must
// wait, as libdispatch goes to the kernel only then: those calls are the wakes and waits. The stand-in brackets each IO block call with
// valdrun_sim_io(1) and valdrun_sim_io(0).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

static __thread int inside __attribute__((tls_model("initial-exec")));	// in the IO block
static std::atomic<long> cycles;	// IO block calls
static std::atomic<long> allocs;	// allocator calls, C and C++
static std::atomic<long> locks;		// lock and condition waits
static std::atomic<long> wakes;		// semaphore posts: a waiting thread woken
static long mostwakes;			// the most wakes of one IO block call
static long wakesat;			// wakes when the call under way began
static std::atomic<long> waits;		// semaphore waits
static std::atomic<long> sleeps;	// sleeps and yields
static std::atomic<long> writes;	// write, writev, send, sendto and sendmsg calls
static std::atomic<long> otherio;	// fwrite: output through stdio

// dlsym may allocate before the real allocator is known; those few bytes come from here.
static char early[4096];
static size_t earlyn;

static void *
next(const char *name)
{
	void *f = dlsym(RTLD_NEXT, name);

	if (f == nullptr) {
		static const char m[] = "rtwatch: a symbol to forward to is missing\n";
		(void)!::write(2, m, sizeof m - 1);
		abort();
	}
	return f;
}

#define REAL(type, name) \
	using fn = type; \
	static fn real = nullptr; \
	if (real == nullptr) \
		real = (fn)next(name)

static void
count(std::atomic<long> &c)
{
	if (inside)
		c++;
}

extern "C" {

void
valdrun_sim_io(int entering)
{
	inside = entering;
	if (entering) {
		cycles++;
		wakesat = wakes.load();
	} else if (wakes.load() - wakesat > mostwakes) {
		mostwakes = wakes.load() - wakesat;
	}
}

void *
malloc(size_t n)
{
	static void *(*real)(size_t);
	static int resolving;
	if (real == nullptr) {
		if (resolving) {
			void *p = early + earlyn;
			earlyn += (n + 15) & ~(size_t)15;
			if (earlyn > sizeof early)
				abort();
			return p;
		}
		resolving = 1;
		real = (void *(*)(size_t))next("malloc");
		resolving = 0;
	}
	count(allocs);
	return real(n);
}

void *
calloc(size_t k, size_t n)
{
	static void *(*real)(size_t, size_t);
	static int resolving;
	if (real == nullptr) {
		if (resolving) {
			void *p = early + earlyn;	// static storage is zeroed already
			earlyn += (k * n + 15) & ~(size_t)15;
			if (earlyn > sizeof early)
				abort();
			return p;
		}
		resolving = 1;
		real = (void *(*)(size_t, size_t))next("calloc");
		resolving = 0;
	}
	count(allocs);
	return real(k, n);
}

void
free(void *p)
{
	if ((char *)p >= early && (char *)p < early + sizeof early)
		return;
	REAL(void (*)(void *), "free");
	count(allocs);
	real(p);
}

void *
realloc(void *p, size_t n)
{
	REAL(void *(*)(void *, size_t), "realloc");
	count(allocs);
	return real(p, n);
}

int
posix_memalign(void **p, size_t a, size_t n)
{
	REAL(int (*)(void **, size_t, size_t), "posix_memalign");
	count(allocs);
	return real(p, a, n);
}

void *
aligned_alloc(size_t a, size_t n)
{
	REAL(void *(*)(size_t, size_t), "aligned_alloc");
	count(allocs);
	return real(a, n);
}

int
pthread_mutex_lock(pthread_mutex_t *m)
{
	REAL(int (*)(pthread_mutex_t *), "pthread_mutex_lock");
	count(locks);
	return real(m);
}

int
pthread_mutex_trylock(pthread_mutex_t *m)
{
	REAL(int (*)(pthread_mutex_t *), "pthread_mutex_trylock");
	count(locks);
	return real(m);
}

int
pthread_mutex_timedlock(pthread_mutex_t *m, const struct timespec *t)
{
	REAL(int (*)(pthread_mutex_t *, const struct timespec *), "pthread_mutex_timedlock");
	count(locks);
	return real(m, t);
}

#define RWLOCK(name) \
	int name(pthread_rwlock_t *l) \
	{ \
		REAL(int (*)(pthread_rwlock_t *), #name); \
		count(locks); \
		return real(l); \
	}
RWLOCK(pthread_rwlock_rdlock)
RWLOCK(pthread_rwlock_wrlock)
RWLOCK(pthread_rwlock_tryrdlock)
RWLOCK(pthread_rwlock_trywrlock)

int
pthread_spin_lock(pthread_spinlock_t *l)
{
	REAL(int (*)(pthread_spinlock_t *), "pthread_spin_lock");
	count(locks);
	return real(l);
}

int
pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
	REAL(int (*)(pthread_cond_t *, pthread_mutex_t *), "pthread_cond_wait");
	count(locks);
	return real(c, m);
}

int
pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t)
{
	REAL(int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *),
	    "pthread_cond_timedwait");
	count(locks);
	return real(c, m, t);
}

// A wait of the IO block: counted, and told once through VALDRUN_RT_WAITED.
static void
waited(void)
{
	static std::atomic<int> told;

	if (!inside)
		return;
	waits++;
	const char *path = getenv("VALDRUN_RT_WAITED");
	if (path != nullptr && told.exchange(1) == 0)
		close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

int
sem_post(sem_t *s)
{
	REAL(int (*)(sem_t *), "sem_post");
	count(wakes);
	return real(s);
}

int
sem_wait(sem_t *s)
{
	REAL(int (*)(sem_t *), "sem_wait");
	waited();
	return real(s);
}

int
sem_trywait(sem_t *s)
{
	REAL(int (*)(sem_t *), "sem_trywait");
	waited();
	return real(s);
}

int
sem_timedwait(sem_t *s, const struct timespec *t)
{
	REAL(int (*)(sem_t *, const struct timespec *), "sem_timedwait");
	waited();
	return real(s, t);
}

int
sem_clockwait(sem_t *s, clockid_t c, const struct timespec *t)
{
	REAL(int (*)(sem_t *, clockid_t, const struct timespec *), "sem_clockwait");
	waited();
	return real(s, c, t);
}


int
nanosleep(const struct timespec *t, struct timespec *r)
{
	REAL(int (*)(const struct timespec *, struct timespec *), "nanosleep");
	count(sleeps);
	return real(t, r);
}

int
clock_nanosleep(clockid_t c, int f, const struct timespec *t, struct timespec *r)
{
	REAL(int (*)(clockid_t, int, const struct timespec *, struct timespec *), "clock_nanosleep");
	count(sleeps);
	return real(c, f, t, r);
}

int
usleep(useconds_t u)
{
	REAL(int (*)(useconds_t), "usleep");
	count(sleeps);
	return real(u);
}

int
sched_yield(void)
{
	REAL(int (*)(void), "sched_yield");
	count(sleeps);
	return real();
}

ssize_t
write(int fd, const void *p, size_t n)
{
	REAL(ssize_t (*)(int, const void *, size_t), "write");
	count(writes);
	return real(fd, p, n);
}

ssize_t
writev(int fd, const struct iovec *v, int k)
{
	REAL(ssize_t (*)(int, const struct iovec *, int), "writev");
	count(writes);
	return real(fd, v, k);
}

ssize_t
send(int fd, const void *p, size_t n, int flags)
{
	REAL(ssize_t (*)(int, const void *, size_t, int), "send");
	count(writes);
	return real(fd, p, n, flags);
}

ssize_t
sendto(int fd, const void *p, size_t n, int flags, const struct sockaddr *to, socklen_t tolen)
{
	REAL(ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t), "sendto");
	count(writes);
	return real(fd, p, n, flags, to, tolen);
}

ssize_t
sendmsg(int fd, const struct msghdr *m, int flags)
{
	REAL(ssize_t (*)(int, const struct msghdr *, int), "sendmsg");
	count(writes);
	return real(fd, m, flags);
}

size_t
fwrite(const void *p, size_t size, size_t k, FILE *f)
{
	REAL(size_t (*)(const void *, size_t, size_t, FILE *), "fwrite");
	count(otherio);
	return real(p, size, k, f);
}

}

// The C++ allocator, counted apart from the malloc it may call.
#define CXXNEW(sig, name) \
	void *sig(size_t n) \
	{ \
		REAL(void *(*)(size_t), name); \
		count(allocs); \
		return real(n); \
	}
#define CXXDELETE(sig, name, ...) \
	void sig(void *p, ##__VA_ARGS__) noexcept \
	{ \
		REAL(void (*)(void *), name); \
		count(allocs); \
		real(p); \
	}
CXXNEW(operator new, "_Znwm")
CXXNEW(operator new[], "_Znam")
CXXDELETE(operator delete, "_ZdlPv")
CXXDELETE(operator delete[], "_ZdaPv")
CXXDELETE(operator delete, "_ZdlPv", size_t)
CXXDELETE(operator delete[], "_ZdaPv", size_t)

__attribute__((destructor)) static void
report(void)
{
	const char *path = getenv("VALDRUN_RT_COUNTS");
	char line[256];

	if (path == nullptr)
		return;
	int len = snprintf(line, sizeof line, "cycles %ld\nallocs %ld\nlocks %ld\nwakes %ld\nwaits %ld\n"
	    "sleeps %ld\nwrites %ld\notherio %ld\nmostwakes %ld\n", cycles.load(), allocs.load(), locks.load(),
	    wakes.load(), waits.load(), sleeps.load(), writes.load(), otherio.load(), mostwakes);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd >= 0) {
		(void)!::write(fd, line, len);
		close(fd);
	}
}
