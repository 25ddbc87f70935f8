#!/bin/sh
# End-to-end checks of the command line: usage and its faults, the ways of writing the
# options, --exclude, where the tool is found, and the meter on a terminal.
# Usage: cli.sh CASE BINDIR FAKETAP
set -u
. "$(dirname "$0")/common.sh"

case $case in
usage)
	# arguments|status|the one line on standard error (none with status 0)
	while IFS='|' read -r args st text; do
		timeout -s KILL 20 "$rec" $args >out 2>err
		rc=$?
		status "$st"
		if [ "$st" = 0 ]; then
			[ ! -s err ] || die "$args: standard error not empty"
			grep -q "^usage: valdrun-record -o FILE" out || die "$args: no usage"
			continue
		fi
		[ "$(wc -l <err)" = 1 ] || die "$args: $(wc -l <err) lines on standard error"
		line "$text"
		[ ! -s out ] || die "$args: standard output not empty"
	done <<-'T'
	|1|valdrun-record: -o is required: -o FILE, or -o - for raw frames
	--seconds 1|1|valdrun-record: -o is required: -o FILE, or -o - for raw frames
	-o|1|valdrun-record: -o needs a file name, or - for standard output
	-qo|1|valdrun-record: -o needs a file name, or - for standard output
	-o a.wav --seconds 0|1|valdrun-record: --seconds takes a number of seconds above 0, not "0"
	-o a.wav --seconds -2|1|valdrun-record: --seconds takes a number of seconds above 0, not "-2"
	-o a.wav --seconds 1x|1|valdrun-record: --seconds takes a number of seconds above 0, not "1x"
	-o a.wav --sec=nan|1|valdrun-record: --seconds takes a number of seconds above 0, not "nan"
	-o a.wav --seconds 1e9|1|valdrun-record: --seconds takes a number of seconds above 0, not "1e9"
	-o a.wav --seconds|1|valdrun-record: --seconds needs a number of seconds
	-o a.wav --seconds=|1|valdrun-record: --seconds needs a number of seconds
	-o a.wav --tap|1|valdrun-record: --tap needs the tool's path
	-o a.wav extra|1|valdrun-record: unexpected argument "extra"
	-o a.wav -- -q|1|valdrun-record: unexpected argument "-q"
	-o a.wav --bogus|1|valdrun-record: unknown option --bogus
	-o a.wav --bogus=3|1|valdrun-record: unknown option --bogus=3
	-o a.wav ---|1|valdrun-record: unknown option ---
	-qx -o a.wav|1|valdrun-record: unknown option -x
	-o a.wav --quiet=1|1|valdrun-record: --quiet takes no value
	-o a.wav --h=|1|valdrun-record: --help takes no value
	-o a.wav --version=2|1|valdrun-record: --version takes no value
	-o a.wav -o b.wav|1|valdrun-record: -o may be given only once
	-o a.wav -qo a.wav|1|valdrun-record: -o may be given only once
	-o - --exclude|1|valdrun-record: --exclude needs a process ID
	-o - --exclude 0|1|valdrun-record: --exclude takes a process ID above 0, not "0"
	-o - --exclude -4|1|valdrun-record: --exclude takes a process ID above 0, not "-4"
	-o - --exclude +4|1|valdrun-record: --exclude takes a process ID above 0, not "+4"
	-o - --exclude 4x|1|valdrun-record: --exclude takes a process ID above 0, not "4x"
	-o - --ex=2147483648|1|valdrun-record: --exclude takes a process ID above 0, not "2147483648"
	-o x.flac|1|valdrun-record: x.flac: the recording is a WAV file, so its name ends in .wav; for another format, pipe -o - into sox as valdrun-record(1) shows
	-o a.wav.part|1|valdrun-record: a.wav.part: the recording is a WAV file, so its name ends in .wav; for another format, pipe -o - into sox as valdrun-record(1) shows
	-qo d.wav/a.Wave|1|valdrun-record: d.wav/a.Wave: the recording is a WAV file, so its name ends in .wav; for another format, pipe -o - into sox as valdrun-record(1) shows
	--help|0|
	-h|0|
	-qh -o a.wav|0|
	--he|0|
	T
	[ ! -e a.wav ] || die "a.wav made by a bad command line"
	# The version, as the tool gives its own.
	v=$("$tap" --version) || die "valdrun-tap --version failed"
	for args in --version --vers "-o a.wav --version"; do
		"$rec" $args >out 2>err || die "$args: exit status $?"
		[ "$(cat out)" = "valdrun-record ${v#valdrun-tap }" ] || die "$args: $(cat out), not after $v"
		[ ! -s err ] || die "$args: standard error not empty"
	done
	;;
argforms)
	# Every way of writing the options records the same.
	while read -r args; do
		FAKETAP=split run $args
		status 0
		counter a.wav 58 24000
		rm a.wav
	done <<-T
	-q --tap $fake --seconds 0.5 -o a.wav
	-qoa.wav --tap=$fake --seconds=0.5
	--qu --ta $fake --se 0.5 -qo a.wav
	-o a.wav -q --tap $fake --seconds 9 --seconds 0.5
	-q --tap $fake --exc 7 --exclude=8 --seconds 0.5 -o a.wav
	T
	;;
macworld)
	# As on a Mac, no PID plays unless a process of the world has it: with no --exclude
	# the tool starts at once and leaves nothing out.
	world '{"clock":"fast","processes":[{"sound":"tone:440"},{"pid":4242,"sound":"tone:1000:0.5"}]}'
	# arguments|process objects left out|RMS at 1000 Hz, from|to
	while IFS='|' read -r args n lo hi; do
		run -q --seconds 1 $args -o m.wav
		status 0
		says "host process objects left out: $n"
		within "$(band m.wav 400-480)" 0.165 0.19 "440 Hz with '$args'"
		within "$(band m.wav 960-1040)" "$lo" "$hi" "1000 Hz with '$args'"
	done <<-'T'
	|0|0.33|0.37
	--exclude 4242|1|0|0.005
	--exclude 4242 --exclude 4242|2|0|0.005
	T
	;;
default_world)
	# The shell stands for the host: in the default world its PID plays 1000 Hz.
	run -q --seconds 1.5 --exclude $$ -o d.wav
	status 0
	says "host process objects left out: 1"
	within "$(band d.wav 400-480)" 0.165 0.19 "440 Hz"
	within "$(band d.wav 620-700)" 0.165 0.19 "660 Hz"
	within "$(band d.wav 960-1040)" 0 0.005 "1000 Hz"
	;;
beside)
	# The tool is looked for beside the recorder's own file, however it was started.
	world "$counting"
	mkdir bin sub copy
	ln -s "$rec" bin/vrec
	PATH="$work/bin:$PATH" vrec -q --seconds 0.5 -o a.wav 2>err
	rc=$?
	status 0
	counter a.wav 58 24000
	(cd sub && ../bin/vrec -q --seconds 0.5 -o ../b.wav 2>../err)
	rc=$?
	status 0
	counter b.wav 58 24000
	# A copy elsewhere starts the valdrun-tap beside the copy.
	cp "$rec" copy/valdrun-record
	ln -s "$fake" copy/valdrun-tap
	FAKETAP=exit PATH="$work/copy:$PATH" valdrun-record -q -o c.wav 2>err
	rc=$?
	status 3
	line "valdrun-record: the tool ended on its own (exit status 0)"
	# A tool missing beside the recorder is not looked for in the current directory...
	mkdir alone
	cp "$rec" alone/valdrun-record
	ln -s "$fake" valdrun-tap
	FAKETAP=exit alone/valdrun-record -q -o d.wav 2>err
	rc=$?
	status 4
	line "valdrun-record: cannot start $work/alone/valdrun-tap: No such file or directory"
	# ...which only a recorder that cannot find its own file falls back on.
	FAKETAP=exit python3 -c '
import os, sys
os.execv(sys.argv[1], ["nowhere-to-be-found"] + sys.argv[2:])' alone/valdrun-record -q -o d.wav 2>err
	rc=$?
	status 3
	line "valdrun-record: the tool ended on its own (exit status 0)"
	;;
meter)
	# On a terminal the meter fits the width, less a column, and is redrawn in place.
	world '{"clock":"fast","processes":[{"sound":"tone:440"}]}'
	for cols in 80 40 132; do
		timeout -s KILL 30 python3 - "$rec" "$cols" <<-'PY' || die "meter at $cols columns"
		import fcntl, os, re, struct, subprocess, sys, termios
		rec, cols = sys.argv[1], int(sys.argv[2])
		m, s = os.openpty()
		fcntl.ioctl(s, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
		env = dict(os.environ)
		env.pop("COLUMNS", None)
		p = subprocess.Popen([rec, "--seconds", "3", "-o", "m.wav"], stderr=s, env=env)
		os.close(s)
		out = b""
		while True:
		    try:
		        b = os.read(m, 65536)
		    except OSError:
		        break
		    if not b:
		        break
		    out += b
		if p.wait() != 0:
		    sys.exit("exit status %d" % p.returncode)
		lines = out.decode().replace("\r\n", "\n").split("\n")
		draws = [[d.replace("\x1b[K", "") for d in l.split("\r") if re.match(r"\d+:\d\d\.\d  ", d)]
		    for l in lines]
		alldraws = sum(draws, [])
		if len(alldraws) < 10:
		    sys.exit("%d meter lines drawn" % len(alldraws))
		wide = [d for d in alldraws if len(d) > cols - 1]
		if wide:
		    sys.exit("%d columns drawn: %r" % (len(wide[0]), wide[0]))
		if sum(1 for d in draws if d) != 1:
		    sys.exit("the meter went over %d lines" % sum(1 for d in draws if d))
		if cols >= 80 and not all("|" in d for d in alldraws):
		    sys.exit("no bars at %d columns: %r" % (cols, alldraws[0]))
		PY
	done
	;;
*)
	die "no case $case"
	;;
esac
