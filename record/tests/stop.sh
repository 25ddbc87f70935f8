#!/bin/sh
# End-to-end checks of how a recording stops: the recorder's signals, and a tool that
# stalls, dies, or does not stop when asked.
# Usage: stop.sh CASE BINDIR FAKETAP
set -u
. "$(dirname "$0")/common.sh"

case $case in
wav_sigterm)
	world '{"live_pids":true,"processes":[{"sound":"tone:440"}]}'
	export VALDRUN_SIM_JOURNAL="$work/journal"
	"$rec" -q -o cut.wav 2>err &
	r=$!
	under_way cut.wav
	sleep 1
	kill -TERM $r
	wait $r
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	n=$(info cut.wav -s)
	within "$n" 24000 96000 frames
	[ "$(wc -c <cut.wav)" -eq $((58 + 8 * n)) ] || die "size $(wc -c <cut.wav) for $n frames"
	sox cut.wav -n stat 2>/dev/null || die "sox cannot read cut.wav through"
	within "$(band cut.wav 400-480)" 0.14 0.19 "440 Hz"
	[ "$(grep -oE '"op": ?"Audio(DeviceStop|DeviceDestroyIOProcID|HardwareDestroyAggregateDevice|HardwareDestroyProcessTap)"' journal |
	    sed 's/.*"\(Audio[A-Za-z]*\)"/\1/' | tr '\n' ' ')" = \
	    "AudioDeviceStop AudioDeviceDestroyIOProcID AudioHardwareDestroyAggregateDevice AudioHardwareDestroyProcessTap " ] ||
	    die "teardown missing from the journal"
	;;
stopsignals)
	# SIGHUP and SIGQUIT end the recording as SIGTERM and SIGINT do.
	world '{"processes":[{"sound":"tone:440"}]}'
	for sig in HUP QUIT INT TERM; do
		rm -f g.wav
		"$rec" -q -o g.wav 2>err &
		r=$!
		under_way g.wav
		sleep 0.5
		kill -$sig $r
		wait $r
		rc=$?
		status 0
		line "valdrun-record: the tool stopped cleanly"
		says "recorded "
		n=$(info g.wav -s)
		[ "$(wc -c <g.wav)" -eq $((58 + 8 * n)) ] || die "SIG$sig: size $(wc -c <g.wav) for $n frames"
	done
	# Under nohup, SIGHUP stays ignored.
	world '{"processes":[{"sound":"counter"}]}'
	python3 -c '
import os, signal, sys
signal.signal(signal.SIGHUP, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$rec" -q --seconds 1.5 -o h.wav 2>err &
	r=$!
	under_way h.wav
	kill -HUP $r
	wait $r
	rc=$?
	status 0
	counter h.wav 58 72000
	;;
early_stop)
	# Ctrl-C while the tool waits for the excluded process's sound, before its header:
	# SIGTERM at once, and nothing recorded.
	world '{"clock":"fast"}'
	export VALDRUN_SIM_JOURNAL="$work/journal"
	# In the foreground of its own group timeout passes the Ctrl-C on once, to the recorder
	# alone; otherwise it sends it to the recorder and then to the group, a second Ctrl-C.
	timeout --foreground -s KILL 30 "$rec" -o q.wav --exclude 999999 2>err &
	r=$!
	await 20 "the tool asked nothing of the stand-in in 20 s" grep -qs '"selector": *"id2p"' journal
	kill -INT $r
	wait $r
	rc=$?
	status 0
	[ "$(cat err)" = "valdrun-record: stopped before the tool had started: nothing was recorded" ] ||
	    die "not the one line of a stop before the header"
	[ ! -e q.wav ] || die "q.wav left behind"
	! grep -q AudioHardwareCreateProcessTap journal || die "the tool went on to create its tap"
	;;
stall)
	world '{"live_pids":true,"clock":"fast","cycles":20,"processes":[{"sound":"counter"}]}'
	run -q -o s.wav
	status 3
	line "valdrun-record: the tool sent no sound for 2 seconds"
	counter s.wav 58 10240
	;;
ended)
	world '{"live_pids":true,"processes":[{"sound":"tone:440"}]}'
	"$rec" -q -o e.wav 2>err &
	r=$!
	t=$(childof $r valdrun-tap)
	# Kill the tool while it streams.
	under_way e.wav
	kill -KILL "$t"
	wait $r
	rc=$?
	status 3
	says "valdrun-record: the tool ended on its own (killed by signal 9"
	;;
stubborn)
	# The stop steps up as a host's does: end of input, SIGTERM 2 s later, SIGKILL 2 s
	# after that, each said; asking again takes the next step at once.
	term="valdrun-record: the tool has not stopped 2 seconds after the end of its input: sending it SIGTERM"
	kill9="valdrun-record: the tool has not stopped 2 seconds after SIGTERM: sending it SIGKILL"
	# FAKETAP mode|signals, 0.3 s apart|exit status|lines, ; between
	while IFS='|' read -r mode sigs st lines; do
		rm -f s.wav
		FAKETAP=$mode "$rec" -q --tap "$fake" -o s.wav 2>err &
		r=$!
		under_way s.wav
		for sig in $sigs; do
			kill -$sig $r
			sleep 0.3
		done
		wait $r
		rc=$?
		status "$st"
		echo "$lines" | tr ';' '\n' | while read -r l; do
			[ -z "$l" ] || line "valdrun-record: $l"
		done || exit 1
		says "recorded "
		n=$(info s.wav -s)
		[ "$(wc -c <s.wav)" -eq $((58 + 8 * n)) ] || die "$mode: size $(wc -c <s.wav) for $n frames"
		counter s.wav 58 "$n"
		if [ "$sigs" = INT ]; then
			grep -qxF "$term" err || die "$mode: SIGTERM not said"
			[ $st = 0 ] || grep -qxF "$kill9" err || die "$mode: SIGKILL not said"
		fi
	done <<-'T'
	stubborn|INT|3|the tool did not stop cleanly (killed by signal 9, Killed)
	deaf|INT|0|the tool stopped cleanly
	stubborn|TERM TERM TERM|3|asked again to stop: sending the tool SIGTERM;asked again to stop: sending the tool SIGKILL
	T
	;;
fake_closes)
	# A tool that closes its outputs and lives on is still stopped step by step, and
	# the file's sizes are final while the recorder waits for it.
	term="valdrun-record: the tool has not stopped 2 seconds after the end of its input: sending it SIGTERM"
	kill9="valdrun-record: the tool has not stopped 2 seconds after SIGTERM: sending it SIGKILL"
	FAKETAP=closes timeout -s KILL 30 "$rec" -q --tap "$fake" --seconds 0.5 -o f.wav 2>err &
	r=$!
	told "$term"
	[ "$(info f.wav -s)" = 24000 ] || die "the header says $(info f.wav -s) frames while the tool is waited for"
	counter f.wav 58 24000
	wait $r
	rc=$?
	status 3
	[ "$(sed 3d err)" = "$term
$kill9
valdrun-record: the tool did not stop cleanly (killed by signal 9, Killed)" ] || die "not the lines of a stop by SIGKILL"
	sed -n 3p err | grep -q '^valdrun-record: recorded 0.50 s (24000 frames at 48000 Hz) to f.wav; ' ||
	    die "no summary of the 24000 frames"
	counter f.wav 58 24000
	;;
fake_deaf)
	# A tool that misses the end of its input is hurried by the second SIGTERM.
	FAKETAP=deaf "$rec" -q --tap "$fake" -o d.wav 2>err &
	r=$!
	under_way d.wav
	kill -TERM $r
	sleep 1
	kill -0 $r 2>/dev/null || die "the recorder did not wait for the tool"
	kill -TERM $r
	wait $r
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	;;
sigchld)
	# A parent that ignores SIGCHLD hands that on: the tool is reaped for the recorder.
	FAKETAP=split timeout -s KILL 20 python3 -c '
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$rec" -q --tap "$fake" --seconds 1 -o c.wav 2>err
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	counter c.wav 58 48000
	;;
*)
	die "no case $case"
	;;
esac
