// Dispatch in the stand-in: serial and main queues, simsync, and the SIGTERM source.
#include "sim.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// The misuse cases pass null where the declarations say it must not be.
#pragma clang diagnostic ignored "-Wnonnull"

TEST(Dispatch, LabelsAndQos)
{
	dispatch_queue_t g = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
	EXPECT_TRUE(simqueue(g));
	EXPECT_STREQ(simlabel(g), "com.apple.root.default-qos");
	EXPECT_EQ(simqos(g), QOS_CLASS_DEFAULT);
	EXPECT_EQ(dispatch_get_global_queue(0, 0), g);	// legacy DISPATCH_QUEUE_PRIORITY_DEFAULT
	dispatch_queue_t ui = dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0);
	EXPECT_STREQ(simlabel(ui), "com.apple.root.user-interactive-qos");

	dispatch_queue_attr_t a = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
	    QOS_CLASS_USER_INTERACTIVE, 0);
	EXPECT_EQ(a, dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
			 QOS_CLASS_USER_INTERACTIVE, -15));
	dispatch_queue_t q = dispatch_queue_create("io", a);
	EXPECT_TRUE(simqueue(q));
	EXPECT_STREQ(simlabel(q), "io");
	EXPECT_EQ(simqos(q), QOS_CLASS_USER_INTERACTIVE);
	dispatch_queue_t plain = dispatch_queue_create("plain", DISPATCH_QUEUE_SERIAL);
	EXPECT_EQ(simqos(plain), QOS_CLASS_UNSPECIFIED);
	EXPECT_TRUE(simqueue(dispatch_get_main_queue()));
	EXPECT_FALSE(simqueue(nullptr));
	int x;
	EXPECT_FALSE(simqueue((dispatch_queue_t)&x));
}

TEST(Dispatch, SerialQueueRunsInOrderOnOneNamedThread)
{
	dispatch_queue_t q = dispatch_queue_create("sim.test.serial.queue.long", nullptr);
	__block std::vector<int> order;
	__block std::vector<pthread_t> threads;
	__block std::string name;
	for (int i = 0; i < 200; i++)
		dispatch_async(q, ^{
			order.push_back(i);
			threads.push_back(pthread_self());
			char buf[16];
			pthread_getname_np(pthread_self(), buf, sizeof buf);
			name = buf;
		});
	simsync(q, ^{
	});
	ASSERT_EQ(order.size(), 200u);
	for (int i = 0; i < 200; i++) {
		EXPECT_EQ(order[i], i);
		EXPECT_TRUE(pthread_equal(threads[i], threads[0]));
	}
	EXPECT_FALSE(pthread_equal(threads[0], pthread_self()));
	EXPECT_EQ(name, "sim.test.serial");	// the label, cut to 15 characters
}

TEST(Dispatch, SimsyncWaits)
{
	dispatch_queue_t q = dispatch_queue_create("sync", nullptr);
	std::atomic<int> done{0};
	std::atomic<int> *dp = &done;
	__block pthread_t ran;
	simsync(q, ^{
		usleep(100000);
		ran = pthread_self();
		*dp = 1;
	});
	EXPECT_EQ(done.load(), 1);
	EXPECT_FALSE(pthread_equal(ran, pthread_self()));
	simsync(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
		usleep(50000);
		*dp = 2;
	});
	EXPECT_EQ(done.load(), 2);
}

// The IO thread's way onto a serial queue: at once on the caller's thread when the queue is
// idle, after what was queued before it otherwise, and never beside another of its blocks.
TEST(Dispatch, SimcallRunsOnTheCallerInTurn)
{
	dispatch_queue_t q = dispatch_queue_create("call", nullptr);
	static std::atomic<int> in{0};
	__block std::vector<int> order;
	__block pthread_t ran;
	simcall(q, ^{
		ran = pthread_self();
	});
	EXPECT_TRUE(pthread_equal(ran, pthread_self()));
	for (int i = 0; i < 3; i++)
		dispatch_async(q, ^{
			in++;
			usleep(20000);
			order.push_back(i);
			in--;
		});
	simcall(q, ^{
		EXPECT_EQ(in.load(), 0);
		order.push_back(3);
		ran = pthread_self();
	});
	EXPECT_TRUE(pthread_equal(ran, pthread_self()));
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
	simcall(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
		ran = pthread_self();
	});
	EXPECT_TRUE(pthread_equal(ran, pthread_self()));
}

TEST(Dispatch, StandInThreadsBlockAsynchronousSignals)
{
	dispatch_queue_t q = dispatch_queue_create("mask", nullptr);
	__block sigset_t mask;
	simsync(q, ^{
		pthread_sigmask(SIG_BLOCK, nullptr, &mask);
	});
	for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGUSR1, SIGALRM})
		EXPECT_TRUE(sigismember(&mask, sig)) << sig;
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGPIPE})
		EXPECT_FALSE(sigismember(&mask, sig)) << sig;
}

TEST(Dispatch, GlobalQueueRunsConcurrently)
{
	dispatch_queue_t g = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
	static std::atomic<int> in{0};
	static std::atomic<int> seen{0};
	for (int i = 0; i < 4; i++)
		dispatch_async(g, ^{
			in++;
			for (int t = 0; t < 200 && in.load() < 4; t++)
				usleep(5000);
			if (in.load() == 4)
				seen++;
		});
	for (int t = 0; t < 400 && seen.load() < 4; t++)
		usleep(5000);
	EXPECT_EQ(seen.load(), 4);
}

// ---- the main queue and the signal source, each in a fresh child process ----

using DispatchDeathTest = ::testing::Test;

static int fifo[16];
static std::atomic<int> fifon;

static void
note(int i)
{
	fifo[fifon++] = i;
}

[[noreturn]] static void
mainfifo(void)
{
	dispatch_queue_t m = dispatch_get_main_queue();
	// Submitted before dispatch_main: they wait until it runs them, in order.
	dispatch_async(m, ^{ note(1); });
	dispatch_async(m, ^{
		note(2);
		dispatch_async(m, ^{ note(5); });	// after dispatch_main, from the main thread
		dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
			usleep(20000);
			dispatch_async(m, ^{
				note(6);	// from another thread
				bool ok = fifon == 6;
				for (int i = 0; i < 6; i++)
					ok = ok && fifo[i] == i + 1;
				_exit(ok && gettid() == getpid() ? 0 : 1);
			});
		});
	});
	dispatch_async(m, ^{ note(3); });
	dispatch_async(m, ^{ note(4); });
	usleep(20000);
	if (fifon != 0)
		_exit(2);	// ran before dispatch_main
	dispatch_main();
}

TEST(DispatchDeathTest, MainQueueIsFifo)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(mainfifo(), ::testing::ExitedWithCode(0), "");
}

static std::atomic<int> runs;

[[noreturn]] static void
termsource(void)
{
	alarm(10);
	signal(SIGTERM, SIG_IGN);	// as the tool does: from here on the source alone sees it
	dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0,
	    dispatch_get_main_queue());
	dispatch_source_set_event_handler(s, ^{
		if (gettid() != getpid())
			_exit(3);
		if (++runs == 2)
			_exit(42);
		// a second SIGTERM, sent from a stand-in thread, fires it again
		dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
			kill(getpid(), SIGTERM);
		});
	});
	dispatch_resume(s);
	dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
		usleep(20000);
		kill(getpid(), SIGTERM);
	});
	dispatch_main();
}

TEST(DispatchDeathTest, SignalSourceFiresForIgnoredSigterm)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(termsource(), ::testing::ExitedWithCode(42), "");
}

// Without SIG_IGN a source does not save the process: the signal's default action ends it.
[[noreturn]] static void
termdefault(void)
{
	alarm(10);
	dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0,
	    dispatch_get_main_queue());
	dispatch_source_set_event_handler(s, ^{
		_exit(42);
	});
	dispatch_resume(s);
	dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), ^{
		usleep(20000);
		kill(getpid(), SIGTERM);
	});
	dispatch_main();
}

TEST(DispatchDeathTest, SignalSourceKeepsTheDefaultAction)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(termdefault(), ::testing::KilledBySignal(SIGTERM), "");
}

// A SIGTERM that came before the tool ignores it, but that the source's waiter has not
// taken yet, still has its default action, as on macOS; it must not be discarded by the
// change to SIG_IGN. Sent to the main thread alone, it stays pending there for certain.
[[noreturn]] static void
termpending(void)
{
	alarm(10);
	dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 0,
	    dispatch_get_main_queue());
	dispatch_source_set_event_handler(s, ^{
		_exit(42);
	});
	dispatch_resume(s);
	syscall(SYS_tgkill, getpid(), getpid(), SIGTERM);
	signal(SIGTERM, SIG_IGN);
	_exit(0);
}

TEST(DispatchDeathTest, PendingSigtermIsNotLostToTheIgnore)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(termpending(), ::testing::KilledBySignal(SIGTERM), "");
}

// A SIGPIPE that a stand-in thread's write raises ends the process, as from any thread on
// macOS, unless the tool ignores it.
[[noreturn]] static void
pipekills(void)
{
	int p[2];

	alarm(10);
	if (pipe(p) != 0)
		_exit(3);
	close(p[0]);
	int w = p[1];
	dispatch_queue_t q = dispatch_queue_create("pipe", nullptr);
	simsync(q, ^{
		(void)!write(w, "x", 1);
	});
	_exit(0);
}

TEST(DispatchDeathTest, SigpipeInAStandInThreadKills)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(pipekills(), ::testing::KilledBySignal(SIGPIPE), "");
}

[[noreturn]] static void
termbefore(void)
{
	alarm(10);
	kill(getpid(), SIGTERM);	// no source yet: the default action
	for (;;)
		pause();
}

TEST(DispatchDeathTest, SigtermBeforeTheSourceKills)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(termbefore(), ::testing::KilledBySignal(SIGTERM), "");
}

extern "C" Class objc_getClass(const char *name);

// Each dispatch object answers messages with its own class, as an Objective-C object that
// ARC retains and releases on macOS must.
[[noreturn]] static void
objects(void)
{
	Class queue = objc_getClass("OS_dispatch_queue");
	Class attr = objc_getClass("OS_dispatch_queue_attr");
	Class source = objc_getClass("OS_dispatch_source");
	Class sema = objc_getClass("OS_dispatch_semaphore");
	struct {
		id object;
		Class cls;
	} cases[] = {
		{dispatch_get_main_queue(), queue},
		{dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), queue},
		{dispatch_queue_create("objects", nullptr), queue},
		{dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_UTILITY, 0), attr},
		{dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGUSR1, 0, dispatch_get_main_queue()),
		    source},
		{dispatch_semaphore_create(0), sema},
	};
	if (queue == nil || attr == nil || source == nil || sema == nil)
		_exit(1);
	for (auto &c : cases) {
		if (![c.object isKindOfClass:[NSObject class]] || ![c.object isKindOfClass:c.cls])
			_exit(2);
		for (Class other : {queue, attr, source, sema})
			if (other != c.cls && [c.object isKindOfClass:other])
				_exit(3);
	}
	_exit(0);
}

TEST(DispatchDeathTest, ObjectsAreObjectiveCObjects)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(objects(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] static void
resumetwice(void)
{
	dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGUSR1, 0,
	    dispatch_get_main_queue());
	dispatch_resume(s);
	dispatch_resume(s);
	_exit(0);
}

[[noreturn]] static void
mainoffthread(void)
{
	simsync(dispatch_queue_create("off", nullptr), ^{
		dispatch_main();
	});
	_exit(0);
}

TEST(DispatchDeathTest, MisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(resumetwice(), "valdrun sim: misuse: dispatch_resume");
	EXPECT_DEATH(mainoffthread(), "valdrun sim: misuse: dispatch_main off the main thread");
	EXPECT_DEATH(dispatch_async(nullptr, ^{
	}), "valdrun sim: misuse: dispatch_async with a null queue");
	EXPECT_DEATH(dispatch_async(dispatch_get_main_queue(), nullptr),
	    "valdrun sim: misuse: dispatch_async with a null block");
	EXPECT_DEATH(dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, SIGTERM, 1,
			 dispatch_get_main_queue()),
	    "valdrun sim: misuse: dispatch_source_create with mask 1");
	EXPECT_DEATH(dispatch_source_create(nullptr, SIGTERM, 0, dispatch_get_main_queue()),
	    "valdrun sim: misuse: dispatch_source_create with a source type");
	EXPECT_DEATH(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 1),
	    "valdrun sim: misuse: dispatch_get_global_queue with flags 1");
	EXPECT_DEATH(dispatch_get_global_queue(2, 0),
	    "valdrun sim: misuse: dispatch_get_global_queue with identifier 2");
	EXPECT_DEATH(dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_DEFAULT, 1),
	    "valdrun sim: misuse: .*relative priority 1");
}

static double
clocknow(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

// libdispatch's answers: a signal tells whether it woke a thread, a wait whether it timed out.
TEST(Dispatch, SemaphoreAnswers)
{
	dispatch_semaphore_t s = dispatch_semaphore_create(0);
	EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
	EXPECT_EQ(dispatch_semaphore_signal(s), 0) << "woke a thread where none waits";
	EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
	EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);

	dispatch_semaphore_t two = dispatch_semaphore_create(2);
	EXPECT_EQ(dispatch_semaphore_wait(two, DISPATCH_TIME_FOREVER), 0);
	EXPECT_EQ(dispatch_semaphore_wait(two, DISPATCH_TIME_NOW), 0);
	EXPECT_NE(dispatch_semaphore_wait(two, DISPATCH_TIME_NOW), 0);

	double t0 = clocknow();
	EXPECT_NE(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC)), 0);
	EXPECT_GE(clocknow() - t0, 0.05);
	EXPECT_LT(clocknow() - t0, 5.0);
	// The timed-out waiter has left: the next signal finds nobody.
	EXPECT_EQ(dispatch_semaphore_signal(s), 0);
	EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
}

TEST(Dispatch, SemaphoreWakesAWaiter)
{
	for (dispatch_time_t forever : {DISPATCH_TIME_FOREVER, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC)}) {
		dispatch_semaphore_t s = dispatch_semaphore_create(0);
		std::atomic<int> got{-1};
		std::thread t([&] { got = (int)dispatch_semaphore_wait(s, forever); });
		intptr_t woke = 0;
		double t0 = clocknow();
		while (woke == 0 && clocknow() - t0 < 10) {
			usleep(1000);
			woke = dispatch_semaphore_signal(s);
			if (woke == 0)
				dispatch_semaphore_wait(s, DISPATCH_TIME_NOW);	// take it back: nobody waited yet
		}
		t.join();
		EXPECT_NE(woke, 0);
		EXPECT_EQ(got, 0);
	}
}

// As libdispatch, the kernel semaphore is made at the first slow path, not before: a
// signal that finds nobody and a wait that takes what is there do not make it; a wait that
// would have to wait does, even one that does not wait, and so does a signal that finds a waiter.
TEST(Dispatch, SemaphoreKernelObjectIsLazy)
{
	dispatch_semaphore_t s = dispatch_semaphore_create(0);
	EXPECT_FALSE(simsemmade(s));
	EXPECT_EQ(dispatch_semaphore_signal(s), 0);
	EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
	EXPECT_FALSE(simsemmade(s)) << "made on a fast path";
	EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
	EXPECT_TRUE(simsemmade(s)) << "a wait that does not wait made nothing";

	dispatch_semaphore_t w = dispatch_semaphore_create(0);
	std::thread t([&] { dispatch_semaphore_wait(w, DISPATCH_TIME_FOREVER); });
	intptr_t woke = 0;
	for (int i = 0; woke == 0 && i < 10000; i++) {
		usleep(1000);
		woke = dispatch_semaphore_signal(w);
		if (woke == 0)
			dispatch_semaphore_wait(w, DISPATCH_TIME_NOW);	// take it back: nobody waited yet
	}
	if (woke == 0)
		dispatch_semaphore_signal(w);	// the waiter never came: let it go all the same
	t.join();
	EXPECT_NE(woke, 0) << "no waiter within 10 s";
	EXPECT_TRUE(simsemmade(w));
}

TEST(Dispatch, TimeMoves)
{
	EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 5), DISPATCH_TIME_FOREVER);
	EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, INT64_MAX), DISPATCH_TIME_FOREVER);
	dispatch_time_t a = dispatch_time(DISPATCH_TIME_NOW, 0), b = dispatch_time(a, NSEC_PER_SEC);
	EXPECT_NE(a, DISPATCH_TIME_NOW);
	EXPECT_EQ(b - a, NSEC_PER_SEC);
	EXPECT_NE(dispatch_time(a, INT64_MIN), DISPATCH_TIME_NOW);
}

// What ARC sends a semaphore it lets go of on macOS; the stand-in answers it on semaphores only.
@interface NSObject (SimRelease)
- (oneway void)release;
@end

[[noreturn]] static void
releasedinuse(void)
{
	dispatch_semaphore_t s = dispatch_semaphore_create(1);
	dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER);
	[(id)s release];
	_exit(0);
}

[[noreturn]] static void
releasedwhole(void)
{
	dispatch_semaphore_t s = dispatch_semaphore_create(1);
	dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER);
	dispatch_semaphore_signal(s);
	dispatch_semaphore_signal(s);
	[(id)s release];
	_exit(0);
}

TEST(DispatchDeathTest, SemaphoreMisuseAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(releasedinuse(), "valdrun sim: misuse: a dispatch semaphore released while its value is below");
	EXPECT_EXIT(releasedwhole(), ::testing::ExitedWithCode(0), "");
	EXPECT_DEATH(dispatch_semaphore_create(-1), "valdrun sim: misuse: dispatch_semaphore_create with value -1");
	EXPECT_DEATH(dispatch_semaphore_signal(nullptr), "valdrun sim: misuse: dispatch_semaphore_signal with a null");
	EXPECT_DEATH(dispatch_semaphore_wait((dispatch_semaphore_t)(void *)dispatch_get_main_queue(), DISPATCH_TIME_NOW),
	    "valdrun sim: misuse: dispatch_semaphore_wait with something that is not a semaphore");
}
