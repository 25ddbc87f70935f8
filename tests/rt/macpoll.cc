// Preloaded into valdrun-tap: poll answers as a Mac's does, whose manual lists under BUGS
// that it does not support devices. A terminal or another character device polled gets
// POLLNVAL at once, whatever was asked; pipes, sockets and files are polled as always.
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int
poll(struct pollfd *fds, nfds_t n, int timeout)
{
	static int (*real)(struct pollfd *, nfds_t, int);
	int devices = 0;

	if (real == nullptr && (real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll")) == nullptr)
		abort();
	for (nfds_t i = 0; i < n; i++) {
		struct stat st;
		fds[i].revents = 0;
		if (fds[i].fd >= 0 && fstat(fds[i].fd, &st) == 0 && S_ISCHR(st.st_mode)) {
			fds[i].revents = POLLNVAL;
			devices++;
		}
	}
	return devices > 0 ? devices : real(fds, n, timeout);
}
