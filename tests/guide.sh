#!/bin/sh
# The host guide's snippets, taken from docs/host-guide.md as they stand and run as printed:
# the C++ host, the Python reader, the shell pipe into sox and the Node script against the
# real tool (and a tool that ignores every stop request), and the stand-in's world with the
# recorder. They must get the stream, notice when frames stop, stop the tool on request
# and within their deadlines.
# Usage: guide.sh CASE GUIDE BINDIR CXX
set -u
guide=${2-}
bin=${3-}
cxx=${4-}
. "$(dirname "$0")/lib.sh"
show="out err"
node=$(dirname "$guide")/../node

# The first block of LANG in the guide's section headed SECTION.
block() {
	awk -v head="$1" -v lang="$2" '
		$0 == head { sec = 1; next }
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

reading='### Reading it robustly'

# A valdrun-tap that writes a header and then neither reads its input nor heeds SIGTERM;
# ./started says the header is out.
deaf() {
	mkdir -p fake
	cat >fake/valdrun-tap <<-'EOF'
	#!/bin/sh
	trap '' TERM
	printf '{"rate":48000,"own":1}\n'
	: >started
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

# The C++ host as printed, built as the guide says, warnings as errors. Its standard input is
# the FIFO ./ask, held open on fd 3, so that it asks for no stop until `asks` writes
# a line there, as the user pressing Stop.
cpphost() {
	block "$reading" cpp >capture.cpp
	[ -s capture.cpp ] || die "no C++ block in the guide"
	"$cxx" -std=c++17 -Wall -Werror -pthread -o capture capture.cpp 2>err || die "the C++ host does not compile"
	mkfifo ask
	exec 3<>ask
}

# `asks SECONDS FILE [TEXT]`: the Stop SECONDS after FILE is there, holding TEXT, so that a
# slow start-up still gets the whole time; after 60 s without it, the Stop all the same, and
# the failure.
asks() {
	(
		n=0
		until [ -e "$2" ] && { [ -z "${3-}" ] || grep -q "$3" "$2"; }; do
			n=$((n + 1))
			if [ $n -gt 6000 ]; then
				echo "FAIL: no $3 in $2 in 60 s" >&2
				break
			fi
			sleep 0.01
		done
		sleep "$1"
		echo >&3
	) &
}

capture() {
	timed ./capture "$@" <&3 3<&-
}

pyreader() {
	block "$reading" python >guide.py
	[ -s guide.py ] || die "no Python block in the guide"
}

# The Node script beside valdrun-tap.js and the tool, as it says.
nodescript() {
	block '## Hosts in Swift and Node' js >guide.js
	[ -s guide.js ] || die "no JavaScript block in the guide"
	ln -s "$node/valdrun-tap.js" valdrun-tap.js
	ln -s "$bin/valdrun-tap" valdrun-tap
}

says() {
	grep -qxF -- "$1" "$2" || die "$2 has no line: $1"
}

counter='"processes":[{"sound":"counter"}],"clock":"fast"'
wentaway="The sound device went away, so the capture stopped. Press Start again."

# The counter's frames seen whole and in order: their count is one more than the loudest
# sample. Prints the count.
counted() {
	line=$(grep '; [0-9]* frames, loudest sample ' out) || die "no count of frames"
	n=${line#*; }
	n=${n%% frames*}
	[ "${line##* }" = "$((n > 0 ? n - 1 : 0))" ] || die "not the counter's frames: $line"
	echo "$n"
}

case $case in
cpp_stall)
	# The device stops delivering: the host gives up after 2 s and the tool stops cleanly.
	cpphost
	world "{$counter,\"cycles\":100}"
	capture "$bin/valdrun-tap"
	says 'header: {"rate":48000,"own":0}' out
	says 'no frames for 2 s; 51200 frames, loudest sample 51199' out
	says 'exit status 0' out
	[ "$rc" = 0 ] || die "exit status $rc"
	within 1900 9000
	;;
cpp_slow_start)
	# The host's sound starts 2 s late: the header still comes within the host's 5 s.
	cpphost
	world "{\"processes\":[{\"pid\":4242,\"running_after\":20},{\"sound\":\"counter\"}],\"clock\":\"fast\",\"cycles\":50}"
	capture "$bin/valdrun-tap" 4242
	says 'header: {"rate":48000,"own":1}' out
	says 'no frames for 2 s; 25600 frames, loudest sample 25599' out
	says 'exit status 0' out
	within 3900 12000
	;;
cpp_fail)
	# No header, and a header with no frames after it: both end at once, with the line.
	cpphost
	world '{"fail":{"AudioHardwareCreateProcessTap":-50}}'
	capture "$bin/valdrun-tap"
	says 'header: none' out
	says 'no stream header; 0 frames, loudest sample 0' out
	says 'exit status 1' out
	says 'failure: The sound tap failed (error -50)' out
	[ "$rc" = 1 ] || die "exit status $rc"
	world '{"fail":{"AudioDeviceStart":-50}}'
	capture "$bin/valdrun-tap"
	says 'header: {"rate":48000,"own":0}' out
	says 'the stream ended; 0 frames, loudest sample 0' out
	says 'failure: Starting the tap failed (error -50)' out
	within 0 6000
	;;
cpp_deaf)
	# End of input, SIGTERM, then SIGKILL, 2 s apart, after the 2 s without frames.
	cpphost
	deaf
	capture fake/valdrun-tap
	says 'no frames for 2 s; 0 frames, loudest sample 0' out
	says 'killed by signal 9' out
	within 5900 13000
	;;
cpp_stop)
	# Stop pressed after a second: the stream ends at once, whole frames up to the end.
	cpphost
	world "{\"processes\":[{\"sound\":\"counter\"}]}"
	export VALDRUN_SIM_JOURNAL="$work/journal"
	asks 1 journal AudioDeviceStart
	capture "$bin/valdrun-tap"
	says 'header: {"rate":48000,"own":0}' out
	says 'exit status 0' out
	grep -q '^stopped on request; ' out || die "not stopped on request"
	n=$(counted)
	[ "$n" -ge 24000 ] && [ "$n" -le 96000 ] || die "$n frames in a second"
	[ "$rc" = 0 ] || die "exit status $rc"
	within 900 5000
	;;
cpp_stop_deaf)
	# Stop pressed at 0.5 s, to a tool deaf to every stop: SIGTERM 2 s later, SIGKILL
	# 2 s after that, before the 2 s without frames would have begun the stop.
	cpphost
	deaf
	asks 0.5 started
	capture fake/valdrun-tap
	says 'header: {"rate":48000,"own":1}' out
	says 'stopped on request; 0 frames, loudest sample 0' out
	says 'killed by signal 9' out
	[ "$rc" = 1 ] || die "exit status $rc"
	within 4400 12000
	;;
py_record)
	pyreader
	world "{$counter}"
	timed env PATH="$bin:$PATH" python3 guide.py
	[ "$rc" = 0 ] || die "exit status $rc"
	# Three seconds, and at most the one read that passed them.
	n=$(sed -n 's/^\([0-9]*\) frames at 48000 Hz$/\1/p' out)
	[ -n "$n" ] && [ "$n" -ge 144000 ] && [ "$n" -le 152192 ] || die "${n:-no} frames in 3 s"
	says "exit status 0" out
	[ ! -s err ] || die "something on standard error"
	;;
py_stall)
	pyreader
	world "{$counter,\"cycles\":20}"
	timed env PATH="$bin:$PATH" python3 guide.py
	says "no frames for 2 s" err
	says "10240 frames at 48000 Hz" out
	says "exit status 0" out
	within 1900 9000
	;;
py_fail)
	pyreader
	world '{"fail":{"AudioHardwareCreateProcessTap":-50}}'
	timed env PATH="$bin:$PATH" python3 guide.py
	[ "$rc" = 1 ] || die "exit status $rc"
	says "The sound tap failed (error -50)" err
	;;
py_deaf)
	pyreader
	deaf
	timed env PATH="$work/fake:$PATH" python3 guide.py
	says "no frames for 2 s" err
	says "0 frames at 48000 Hz" out
	says "exit status -9" out
	within 5900 13000
	;;
js_record)
	# The Node script beside the library and the tool: three seconds, then the stop.
	nodescript
	world "{\"processes\":[{\"sound\":\"counter\"}]}"
	timed node guide.js
	[ "$rc" = 0 ] || die "exit status $rc"
	says 'a new stream at 48000 Hz' out
	line=$(grep ' frames, then exit status 0, signal null$' out) || die "no clean end"
	n=${line%% *}
	[ "$n" -ge 96000 ] && [ "$n" -le 192000 ] || die "$n frames in 3 s"
	[ ! -s err ] || die "something on standard error"
	within 2900 8000
	;;
js_stall)
	# A device that delivers 20 cycles, then nothing: the stall is told, the run goes on
	# until the stop.
	nodescript
	world "{$counter,\"cycles\":20}"
	timed node guide.js
	says 'no frames for 2000 ms' out
	says '10240 frames, then exit status 0, signal null' out
	within 2900 8000
	;;
js_restart)
	# A device that dies at once: two restarts, 0.5 s and 1 s later, then the library gives up.
	nodescript
	world "{\"processes\":[{\"sound\":\"counter\"}],\"device_dies\":0}"
	timed node guide.js
	says "$wentaway Starting again in 500 ms." out
	says "$wentaway Starting again in 1000 ms." out
	says "0 frames, then $wentaway" out
	[ "$(grep -c 'Starting again' out)" = 2 ] || die "not two restarts"
	;;
sh_sox)
	# The shell pipe: four seconds into a WAV file at the header's rate.
	block "$reading" sh >guide.sh
	[ -s guide.sh ] || die "no shell block in the guide"
	world "{\"processes\":[{\"sound\":\"tone:440\"}]}"
	timed env PATH="$bin:$PATH" sh guide.sh
	[ "$rc" = 0 ] || die "exit status $rc"
	[ "$(soxi -r capture.wav)" = 48000 ] && [ "$(soxi -c capture.wav)" = 2 ] || die "not 48 kHz stereo"
	secs=$(soxi -D capture.wav)
	awk -v s="$secs" 'BEGIN { exit !(s >= 3.5 && s <= 4.5) }' || die "$secs s of sound in 4 s"
	;;
sim_world)
	# The default world written out with a fast clock, and the recorder's command with it.
	block '## Trying it without a Mac' json >world.json
	block '## Trying it without a Mac' sh >guide.sh
	[ -s world.json ] && [ -s guide.sh ] || die "no world or no command in the guide"
	ln -s "$bin" build
	timed sh guide.sh
	[ "$rc" = 0 ] || die "exit status $rc"
	secs=$(soxi -D w.wav)
	[ "$secs" = 2.000000 ] || die "$secs s recorded, not 2"
	;;
*)
	die "no case $case"
	;;
esac
