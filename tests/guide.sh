#!/bin/sh
# The host guide's C++ and Python readers, taken from docs/host-guide.md as they stand, run
# against the real tool (and a tool that ignores every stop request): they must get the
# stream, notice when frames stop, and stop the tool within their deadlines.
# Usage: guide.sh CASE GUIDE BINDIR CXX
set -u
guide=${2-}
bin=${3-}
cxx=${4-}
. "$(dirname "$0")/lib.sh"
show="out err"

# The first block of LANG in the guide's section on reading the stream.
block() {
	awk -v lang="$1" '
		/^### Reading it robustly/ { sec = 1; next }
		sec && /^```/ {
			if (!fence && !done && $0 == "```" lang)
				on = 1
			else if (on)
				done = 1
			if (fence)
				on = 0
			fence = !fence
			next
		}
		sec && !fence && /^#/ { exit }
		on { print }' "$guide"
}

# A valdrun-tap that writes a header and then neither reads its input nor heeds SIGTERM.
deaf() {
	mkdir -p fake
	cat >fake/valdrun-tap <<-'EOF'
	#!/bin/sh
	trap '' TERM
	printf '{"rate":48000,"own":1}\n'
	exec sleep 20
	EOF
	chmod +x fake/valdrun-tap
}

# Runs a command, its output in ./out and ./err, its status in rc and its time in ms.
timed() {
	t0=$(date +%s%N)
	"$@" >out 2>err
	rc=$?
	ms=$((($(date +%s%N) - t0) / 1000000))
}

within() {
	[ "$ms" -ge "$1" ] && [ "$ms" -le "$2" ] || die "took $ms ms, not $1 to $2"
}

cppreader() {
	block cpp >guide.cpp
	[ -s guide.cpp ] || die "no C++ block in the guide"
	cat >main.cpp <<-'EOF'
	#include "guide.cpp"

	#include <stdio.h>

	static long frames, bad;	// frames seen, and those not the counter's

	static void
	use(const float *lr, size_t n)
	{
		for (size_t i = 0; i < n; i++, frames++) {
			float l = (float)(frames % 16777216);
			bad += lr[2 * i] != l || lr[2 * i + 1] != -l;
		}
	}

	int
	main(int argc, char **argv)
	{
		int in[2], out[2];
		std::string hdr;

		if (argc < 2 || pipe(in) < 0 || pipe(out) < 0)
			return 2;
		pid_t pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			close(in[0]);
			close(in[1]);
			close(out[0]);
			close(out[1]);
			execv(argv[1], argv + 1);
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		int r = readstream(out[0], hdr, use);
		int st = stopstream(pid, in[1], out[0]);
		if (!hdr.empty())
			hdr.pop_back();
		printf("readstream %d, header %s, %ld frames, %ld wrong, ", r, hdr.c_str(), frames, bad);
		if (WIFEXITED(st))
			printf("exit status %d\n", WEXITSTATUS(st));
		else
			printf("killed by signal %d\n", WTERMSIG(st));
		return 0;
	}
	EOF
	"$cxx" -std=c++17 -Wall -o reader main.cpp 2>err || die "the C++ reader does not compile"
}

pyreader() {
	block python >guide.py
	[ -s guide.py ] || die "no Python block in the guide"
}

says() {
	grep -qxF -- "$1" "$2" || die "$2 has no line: $1"
}

counter='"processes":[{"sound":"counter"}],"clock":"fast"'

case $case in
cpp_stall)
	# The device stops delivering: the reader gives up after 2 s and the tool stops cleanly.
	cppreader
	world "{$counter,\"cycles\":100}"
	timed ./reader "$bin/valdrun-tap"
	says 'readstream 0, header {"rate":48000,"own":0}, 51200 frames, 0 wrong, exit status 0' out
	within 1900 9000
	;;
cpp_slow_start)
	# The host's sound starts 2 s late: the header still comes within the reader's 5 s.
	cppreader
	world "{\"processes\":[{\"pid\":4242,\"running_after\":20},{\"sound\":\"counter\"}],\"clock\":\"fast\",\"cycles\":50}"
	timed ./reader "$bin/valdrun-tap" 4242
	says 'readstream 0, header {"rate":48000,"own":1}, 25600 frames, 0 wrong, exit status 0' out
	within 3900 12000
	;;
cpp_fail)
	# No header, and a header with no frames after it: both end at once.
	cppreader
	world '{"fail":{"AudioHardwareCreateProcessTap":-50}}'
	timed ./reader "$bin/valdrun-tap"
	says 'readstream -1, header , 0 frames, 0 wrong, exit status 1' out
	world '{"fail":{"AudioDeviceStart":-50}}'
	timed ./reader "$bin/valdrun-tap"
	says 'readstream 1, header {"rate":48000,"own":0}, 0 frames, 0 wrong, exit status 1' out
	within 0 6000
	;;
cpp_deaf)
	# End of input, SIGTERM, then SIGKILL, 2 s apart, after the 2 s without frames.
	cppreader
	deaf
	timed ./reader fake/valdrun-tap
	says 'readstream 0, header {"rate":48000,"own":1}, 0 frames, 0 wrong, killed by signal 9' out
	within 5900 13000
	;;
py_record)
	pyreader
	world "{\"live_pids\":true,$counter}"
	timed env PATH="$bin:$PATH" python3 guide.py
	[ "$rc" = 0 ] || die "exit status $rc"
	says "exit status 0" out
	[ ! -s err ] || die "something on standard error"
	;;
py_stall)
	pyreader
	world "{\"live_pids\":true,$counter,\"cycles\":20}"
	timed env PATH="$bin:$PATH" python3 guide.py
	says "no frames for 2 s" err
	says "exit status 0" out
	within 1900 9000
	;;
py_fail)
	pyreader
	world '{"live_pids":true,"fail":{"AudioHardwareCreateProcessTap":-50}}'
	timed env PATH="$bin:$PATH" python3 guide.py
	[ "$rc" = 1 ] || die "exit status $rc"
	says "The sound tap failed (error -50)" err
	;;
py_deaf)
	pyreader
	deaf
	timed env PATH="$work/fake:$PATH" python3 guide.py
	says "no frames for 2 s" err
	says "exit status -9" out
	within 5900 13000
	;;
*)
	die "no case $case"
	;;
esac
