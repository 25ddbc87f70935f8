#!/bin/sh
# End-to-end checks: valdrun-tap and valdrun-record started through pipes as the host
# starts them, their output read back by sox. Usage: e2e.sh CASE BINDIR FAKETAP
set -u
tap=${2-}/valdrun-tap
rec=${2-}/valdrun-record
fake=${3-}
. "$(dirname "$0")/../../tests/lib.sh"
unset FAKETAP
show=err

# Runs the recorder with stderr to ./err and its status in rc.
run() {
	"$rec" "$@" 2>err
	rc=$?
}

status() {
	[ "$rc" = "$1" ] || die "exit status $rc, wanted $1"
}

# A whole line of the recorder's standard error.
line() {
	grep -qxF -- "$1" err || die "no line: $1"
}

# Part of a line of the recorder's standard error.
says() {
	grep -qF -- "$1" err || die "nothing says: $1"
}

# RMS amplitude of FILE's left channel between LO and HI Hz (LO-HI).
band() {
	sox "$1" -n remix 1 sinc -t 20 "$2" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }'
}

within() {
	awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x != "" && x >= lo && x <= hi) }' ||
	    die "$4: ${1:-nothing} is not within $2 to $3"
}

# FILE holds, from byte OFFSET on, exactly FRAMES frames of the counter k, -k, each at its
# place; in a world on the real-time clock, which a loaded machine can make skip, silence
# (bits 0) may hold a frame's place.
counter() {
	skips=0
	[ -n "${VALDRUN_SIM_WORLD-}" ] && ! grep -q '"clock": *"fast"' "$VALDRUN_SIM_WORLD" && skips=1
	python3 - "$@" $skips <<'PY' || die "$1 does not hold the counter"
import struct, sys
path, off, n, skips = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
d = open(path, "rb").read()[off:]
if len(d) != 8 * n:
    sys.exit("%d bytes, wanted %d" % (len(d), 8 * n))
v = struct.unpack("<%df" % (2 * n), d)
u = struct.unpack("<%dI" % (2 * n), d)
for k in range(n):
    if skips and u[2 * k] == 0 and u[2 * k + 1] == 0:
        continue
    if v[2 * k] != float(k % 2**24) or v[2 * k + 1] != -float(k % 2**24):
        sys.exit("frame %d is %r, %r" % (k, v[2 * k], v[2 * k + 1]))
PY
}

# sox --i field of FILE.
info() {
	sox --i "$2" "$1" 2>/dev/null
}

# The pid of NAME, a child of PID, once it runs.
childof() {
	i=0
	while [ $i -lt 100 ]; do
		for c in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
			[ "$(cat "/proc/$c/comm" 2>/dev/null)" = "$2" ] && { echo "$c"; return; }
		done
		sleep 0.1
		i=$((i + 1))
	done
	die "no $2 under $1"
}

# Runs the command after SECS and WHAT until it succeeds, for SECS seconds at most; then
# fails the test with WHAT.
await() {
	await_n=$(($1 * 100)) await_what=$2
	shift 2
	i=0
	until "$@"; do
		[ $i -lt $await_n ] || die "$await_what"
		sleep 0.01
		i=$((i + 1))
	done
}

# FILE holds more than a WAV header.
frames_in() {
	[ "$(wc -c 2>/dev/null <"$1" || echo 0)" -gt 58 ]
}

# Waits until FILE holds frames: the recording is under way.
under_way() {
	await 10 "$1 holds no frames after 10 s" frames_in "$1"
}

# Waits until the recorder's standard error has a line that begins with TEXT.
told() {
	await 20 "no line \"$1\" after 20 s" grep -qF -- "$1" err
}

# Waits until the stand-in's journal FILE has the device started.
started() {
	await 10 "no AudioDeviceStart in $1 after 10 s" grep -qs '"AudioDeviceStart"' "$1"
}

tones='"processes":[{"sound":"tone:440:0.25"},{"sound":"tone:660:0.125"}'
counting='{"live_pids":true,"clock":"fast","processes":[{"sound":"counter"}]}'

case $case in
raw_tones)
	# The shell is the host; its PID names the process whose 1000 Hz must be left out.
	world "{$tones,{\"pid\":4242,\"sound\":\"tone:1000:0.5\"}]}"
	export VALDRUN_SIM_JOURNAL="$work/journal"
	{ started journal; sleep 2; } | "$tap" 4242 | {
		IFS= read -r h
		printf '%s\n' "$h" >hdr
		sox -t raw -e floating-point -b 32 -c 2 -r 48000 - cap.wav
	}
	[ "$(cat hdr)" = '{"rate":48000,"own":1}' ] || die "header $(cat hdr)"
	within "$(info cap.wav -D)" 1.5 2.5 duration
	within "$(band cap.wav 400-480)" 0.165 0.19 "440 Hz"
	within "$(band cap.wav 620-700)" 0.08 0.095 "660 Hz"
	within "$(band cap.wav 960-1040)" 0 0.005 "1000 Hz"
	;;
wav_info)
	world '{"live_pids":true,"clock":"fast","processes":[{"sound":"tone:440"}]}'
	run -q --seconds 1 -o a.wav
	status 0
	[ "$(info a.wav -r)" = 48000 ] || die "rate $(info a.wav -r)"
	[ "$(info a.wav -c)" = 2 ] || die "channels $(info a.wav -c)"
	[ "$(info a.wav -e)" = "Floating Point PCM" ] || die "encoding $(info a.wav -e)"
	[ "$(info a.wav -b)" = 32 ] || die "bits $(info a.wav -b)"
	[ "$(info a.wav -s)" = 48000 ] || die "samples $(info a.wav -s)"
	[ "$(info a.wav -D)" = 1.000000 ] || die "duration $(info a.wav -D)"
	within "$(band a.wav 400-480)" 0.165 0.19 "440 Hz"
	;;
wav_rate)
	world '{"live_pids":true,"clock":"fast","format":{"rate":44100},"processes":[{"sound":"tone:440"}]}'
	run -q --seconds 0.5 -o a.wav
	status 0
	[ "$(info a.wav -r)" = 44100 ] || die "rate $(info a.wav -r)"
	[ "$(info a.wav -s)" = 22050 ] || die "samples $(info a.wav -s)"
	within "$(band a.wav 400-480)" 0.165 0.19 "440 Hz at 44100"
	;;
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
fail_lines)
	# fail key|status|the tool's line
	while IFS='|' read -r key st text; do
		world "{\"live_pids\":true,\"fail\":{\"$key\":$st}}"
		run -q --seconds 1 --exclude $$ -o f.wav
		status 2
		line "$text"
		[ "$(grep -cxF -- "$text" err)" = 1 ] || die "line shown more than once"
		line "valdrun-record: the tool failed to start (exit status 1)"
		[ ! -e f.wav ] || die "f.wav left behind after $key"
	done <<-'T'
	AudioHardwareCreateProcessTap|-50|The sound tap failed (error -50)
	tfmt|"!obj"|The sound tap's format failed (error 560947818)
	AudioHardwareCreateAggregateDevice|2147483648|The tap device failed (error -2147483648)
	AudioDeviceCreateIOProcIDWithBlock|1|The tap reader failed (error 1)
	AudioDeviceStart|-1|Starting the tap failed (error -1)
	piro|-1|Valdrun's own sound output was not found, so the sound tap was not started. Press Start again.
	T
	world '{"live_pids":true,"format":{"id":"aac "}}'
	run -q -o f.wav
	status 2
	line "The sound tap gives a format this app does not read"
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
zeros)
	for p in denied granted; do
		world "{\"live_pids\":true,\"clock\":\"fast\",\"permission\":\"$p\",\"processes\":[{\"sound\":\"tone:440\"}]}"
		run -q --seconds 3 -o z.wav
		status 0
		if [ $p = denied ]; then
			says "warning: the capture has been all zeros for 2 seconds"
		elif grep -q "all zeros" err; then
			die "zeros warning with sound"
		fi
	done
	;;
seconds)
	world "$counting"
	export VALDRUN_SIM_JOURNAL="$work/journal"
	run -q --seconds 2 -o c.wav
	status 0
	line "valdrun-record: the tool stopped cleanly"
	counter c.wav 58 96000
	grep -qE '"op": ?"AudioHardwareDestroyProcessTap"' journal || die "no teardown"
	;;
rawout)
	world "$counting"
	"$rec" -q --seconds 1 -o - >raw 2>err
	rc=$?
	status 0
	counter raw 0 48000
	;;
rawgone)
	# The reader of -o - leaves: the recorder still stops the tool and says why.
	world "$counting"
	{ "$rec" -q -o - 2>err; echo $? >st; } | head -c 8000 >/dev/null
	rc=$(cat st)
	status 4
	line "valdrun-record: standard output: Broken pipe"
	says "frames at 48000 Hz) to standard output;"
	;;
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
rawtty)
	# Raw frames are not poured onto a terminal, and the tool is not started.
	python3 -c '
import os, subprocess, sys
m, s = os.openpty()
p = subprocess.run(sys.argv[1:], stdout=s, stderr=open("err", "wb"))
os.set_blocking(m, False)
try:
    sys.exit("%d bytes on the terminal" % len(os.read(m, 4096)))
except BlockingIOError:
    pass
sys.exit(p.returncode)' "$rec" -q --tap "$work/notthere" -o -
	rc=$?
	status 1
	[ "$(wc -l <err)" = 1 ] || die "$(wc -l <err) lines on standard error"
	line "valdrun-record: -o -: standard output is a terminal; send the raw frames to a file or a pipe"
	;;
changed)
	# The tool ends with status 75 when the sound device changes or goes away.
	export FAKETAP=plan FAKETAP_STARTS="$work/starts"
	gone="The sound device changed its rate, so the capture stopped. Press Start again."
	again="valdrun-record: the tool ended with status 75; starting it again in"
	goes="valdrun-record: the recording goes on in"
	# Each fresh start goes on in a file of its own, at its own rate, until the
	# seconds are in, in all.
	FAKETAP_PLAN="48000:12000 44100:4410 16000:run" run -q --tap "$fake" --seconds 1 -o c.wav
	status 0
	[ "$(grep -cxF -- "$gone" err)" = 2 ] || die "the tool's line not shown once for each end"
	line "$again 0.5 s"
	line "$goes c-2.wav, at 44100 Hz"
	line "$again 1.0 s"
	line "$goes c-3.wav, at 16000 Hz"
	line "valdrun-record: the tool stopped cleanly"
	for f in c.wav:48000:12000 c-2.wav:44100:4410 c-3.wav:16000:10400; do
		IFS=: read -r name r n <<-E
		$f
		E
		[ "$(info "$name" -r)" = "$r" ] || die "$name: rate $(info "$name" -r), not $r"
		[ "$(info "$name" -s)" = "$n" ] || die "$name: $(info "$name" -s) frames, not $n"
		counter "$name" 58 "$n"
	done
	[ ! -e c-4.wav ] || die "c-4.wav made"
	rm -f starts* c*.wav
	# Raw frames cannot change their rate unseen: the recording ends there.
	FAKETAP_PLAN="48000:12000 48000:run" "$rec" -q --tap "$fake" -o - >raw 2>err
	rc=$?
	status 5
	line "$gone"
	line "valdrun-record: the tool ended with status 75: the sound device changed or went away; record again"
	counter raw 0 12000
	[ "$(cat starts)" = 1 ] || die "started $(cat starts) times"
	rm -f starts*
	# Fresh starts that bring no frames leave no files, and count as short runs.
	FAKETAP_PLAN="48000:12000 44100:0" run -q --tap "$fake" -o c.wav
	status 6
	line "$again 1.0 s"
	counter c.wav 58 12000
	[ ! -e c-2.wav ] || die "c-2.wav left behind with $(info c-2.wav -s) frames"
	[ "$(cat starts)" = 3 ] || die "started $(cat starts) times"
	rm -f starts* c*.wav
	# A fresh start that fails keeps what came before.
	FAKETAP_PLAN="48000:12000 fail" run -q --tap "$fake" -o c.wav
	status 2
	line "The tap device failed (error -50)"
	line "valdrun-record: the tool failed to start (exit status 1)"
	counter c.wav 58 12000
	[ ! -e c-2.wav ] || die "c-2.wav left behind"
	rm -f starts* c*.wav
	# A stop in the second file ends it as usual.
	FAKETAP_PLAN="48000:12000 44100:run" "$rec" -q --tap "$fake" -o c.wav 2>err &
	r=$!
	under_way c-2.wav
	sleep 0.3
	kill -TERM $r
	wait $r
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	counter c.wav 58 12000
	n=$(info c-2.wav -s)
	within "$n" 4410 88200 "frames in c-2.wav"
	counter c-2.wav 58 "$n"
	;;
backoff)
	# A device that keeps failing: restarts wait 0.5 s, then twice as long each time,
	# and three runs in a row of less than 2 s each end the recording.
	export FAKETAP=plan FAKETAP_STARTS="$work/starts"
	again="valdrun-record: the tool ended with status 75; starting it again in"
	giveup="valdrun-record: giving up after 3 starts in a row that each ended with status 75 within 2 seconds of sound: the sound device keeps changing or going away; record again"
	# plan|exit status|the waits said, in order|the least gap between starts (s), in order
	while IFS='|' read -r plan st waits gaps; do
		rm -f starts* c*.wav
		FAKETAP_PLAN=$plan run -q --tap "$fake" -o c.wav
		status "$st"
		line "$giveup"
		[ "$(sed -n "s/^$again \(.*\) s$/\1/p" err | tr '\n' ' ')" = "$waits" ] ||
		    die "$plan: waits $(sed -n "s/^$again //p" err | tr '\n' ' '), not $waits"
		awk -v want="$gaps" 'NR > 1 { g[NR - 1] = $1 - t } { t = $1 }
			END { n = split(want, w, " "); if (n != NR - 1) exit 1
			for (i = 1; i <= n; i++) if (g[i] < w[i] - 0.05) exit 1 }' starts.log ||
		    die "$plan: starts at $(tr '\n' ' ' <starts.log), not $gaps s apart"
		n=$(cat starts)
		[ ! -e "c-$((n + 1)).wav" ] || die "$plan: more files than starts"
	done <<-'T'
	48000:512|6|0.5 1.0 |0.5 1.0
	48000:512 48000:96000 48000:512|6|0.5 0.5 1.0 2.0 |0.5 2.5 1.0 2.0
	T
	counter c-4.wav 58 512
	# A stop while it waits ends it at once, with the files so far kept. err is emptied
	# first: the background job opens it only once it runs, and until then the wait below
	# would find the line of the runs above and signal a recorder not yet started.
	rm -f starts* c*.wav
	: >err
	FAKETAP_PLAN="48000:512 48000:512 48000:run" "$rec" -q --tap "$fake" -o c.wav 2>err &
	r=$!
	await 10 "no \"$again 1.0 s\" after 10 s" grep -qxF "$again 1.0 s" err
	kill -TERM $r
	wait $r
	rc=$?
	status 0
	line "valdrun-record: stopped before the tool was started again"
	[ "$(cat starts)" = 2 ] || die "started $(cat starts) times"
	counter c.wav 58 512
	counter c-2.wav 58 512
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
rawstalled)
	# The reader of -o - stops reading; one SIGTERM still ends the tool and the recorder,
	# with the stream whole up to there.
	world "$counting"
	timeout -s KILL 30 python3 -c '
import os, select, signal, subprocess, sys, time
r, w = os.pipe()
p = subprocess.Popen(sys.argv[1:], stdout=w, stderr=open("err", "wb"))
os.close(w)
if not select.select([r], [], [], 10)[0]:
    p.kill()
    sys.exit("no stream 10 s after the start")
time.sleep(0.5)  # the stream fills the pipe and stalls
p.send_signal(signal.SIGTERM)
try:
    rc = p.wait(timeout=10)
except subprocess.TimeoutExpired:
    p.kill()
    sys.exit("still running 10 s after SIGTERM")
open("raw", "wb").write(b"".join(iter(lambda: os.read(r, 65536), b"")))
sys.exit(rc)' "$rec" -q -o -
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	n=$(($(wc -c <raw) / 8))
	[ $n -gt 0 ] || die "no frames"
	says "($n frames at 48000 Hz) to standard output;"
	counter raw 0 "$n"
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
kept)
	# A tool that fails after its header leaves an existing file as it was; a recording
	# then replaces it.
	world '{"live_pids":true,"clock":"fast","fail":{"AudioDeviceStart":-1}}'
	printf 'old contents\n' >k.wav
	run -q -o k.wav
	status 2
	[ "$(cat k.wav)" = "old contents" ] || die "k.wav changed or gone"
	world "$counting"
	run -q --seconds 0.5 -o k.wav
	status 0
	counter k.wav 58 24000
	;;
node)
	# A device node, as /dev/null is to root: written to, never removed or replaced.
	if [ "$(id -u)" != 0 ]; then
		echo "skipped: mknod needs root"
		exit 77
	fi
	mknod null c 1 3 || die "mknod failed"
	for w in '{"live_pids":true,"clock":"fast","fail":{"AudioDeviceStart":-1}}|2' "$counting|0"; do
		world "${w%|*}"
		run -q --seconds 0.5 -o null
		status "${w##*|}"
		[ -c null ] || die "null is no longer a device node after status $rc"
	done
	;;
links)
	# Numbered files take the first free name: what is there already, a link to the
	# first file or to nothing included, stays as it was.
	export FAKETAP=plan FAKETAP_STARTS="$work/starts" FAKETAP_PLAN="48000:12000 44100:run"
	for kind in link dangling file; do
		rm -f starts* c*.wav
		[ $kind = link ] && ln -s c.wav c-2.wav
		[ $kind = dangling ] && ln -s gone.wav c-2.wav
		[ $kind = file ] && printf keep >c-2.wav
		run -q --tap "$fake" --seconds 0.5 -o c.wav
		status 0
		line "valdrun-record: the recording goes on in c-3.wav, at 44100 Hz"
		says "recorded 0.25 s (12000 frames at 48000 Hz) to c.wav;"
		counter c.wav 58 12000
		counter c-3.wav 58 11025
		if [ $kind = file ]; then
			[ "$(cat c-2.wav)" = keep ] || die "c-2.wav changed"
		else
			[ -L c-2.wav ] || die "$kind: c-2.wav is no longer a link"
			[ ! -e gone.wav ] || die "$kind: the link was followed"
		fi
	done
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
newrate)
	# The real tool: its device changes rate after 2.1 s, and the start after that finds
	# the device at the new rate, as on a Mac. The wrapper hands the second start a
	# world of its own.
	# A real-time clock: a fast one would run on while the change is noticed.
	printf '%s\n' '{"rate_changes":[{"cycle":200,"rate":44100}],"processes":[{"sound":"tone:440"}]}' >first.json
	printf '%s\n' '{"clock":"fast","format":{"rate":44100},"processes":[{"sound":"tone:440"}]}' >second.json
	cat >tapw <<-E
	#!/bin/sh
	[ -e "$work/started" ] && VALDRUN_SIM_WORLD=$work/second.json
	: >"$work/started"
	export VALDRUN_SIM_WORLD
	exec "$tap" "\$@"
	E
	chmod +x tapw
	export VALDRUN_SIM_WORLD="$work/first.json"
	run -q --tap ./tapw --seconds 4 -o r.wav
	status 0
	line "valdrun-record: the tool ended with status 75; starting it again in 0.5 s"
	line "valdrun-record: the recording goes on in r-2.wav, at 44100 Hz"
	line "valdrun-record: the tool stopped cleanly"
	[ "$(info r.wav -r)" = 48000 ] || die "r.wav: rate $(info r.wav -r)"
	[ "$(info r-2.wav -r)" = 44100 ] || die "r-2.wav: rate $(info r-2.wav -r)"
	a=$(info r.wav -s)
	b=$(info r-2.wav -s)
	within "$a" 96000 120000 "frames at 48000 Hz"
	awk -v a="$a" -v b="$b" 'BEGIN { d = a / 48000 + b / 44100 - 4; exit !(d * d < 1 / 44100 ^ 2) }' ||
	    die "$a frames at 48000 Hz and $b at 44100 Hz are not 4 s"
	within "$(band r.wav 400-480)" 0.165 0.19 "440 Hz at 48000"
	within "$(band r-2.wav 400-480)" 0.165 0.19 "440 Hz at 44100"
	[ ! -e r-3.wav ] || die "r-3.wav made"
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
default_world)
	# The shell stands for the host: in the default world its PID plays 1000 Hz.
	run -q --seconds 1.5 --exclude $$ -o d.wav
	status 0
	says "host process objects left out: 1"
	within "$(band d.wav 400-480)" 0.165 0.19 "440 Hz"
	within "$(band d.wav 620-700)" 0.165 0.19 "660 Hz"
	within "$(band d.wav 960-1040)" 0 0.005 "1000 Hz"
	;;
fake_header)
	# FAKETAP mode|status|a line of the recorder's
	while IFS='|' read -r mode st text; do
		FAKETAP=$mode run -q --tap "$fake" --seconds 1 -o h.wav
		status "$st"
		line "$text"
	done <<-'T'
	badheader|3|valdrun-record: not a valid stream header: "{\"rate\":48000,\"own\":x}\n"
	noheader|3|valdrun-record: the tool's output ended before its header was complete (received "{\"rate\":480"; exit status 0)
	exit|3|valdrun-record: the tool ended on its own (exit status 0)
	T
	;;
fake_split)
	FAKETAP=split run -q --tap "$fake" --seconds 1 -o s.wav
	status 0
	counter s.wav 58 48000
	;;
wavnames)
	# The extension is .wav in any case; a name without one is taken as it is.
	for name in A.WAV b.Wav noext; do
		FAKETAP=split run -q --tap "$fake" --seconds 0.5 -o $name
		status 0
		counter $name 58 24000
	done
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
notfound)
	# No excluded PID plays: the tool's line, then what it means here.
	world '{"clock":"fast"}'
	run -q --exclude 999999 --exclude 4242 -o n.wav
	status 2
	[ "$(cat err)" = "Valdrun's own sound output was not found, so the sound tap was not started. Press Start again.
valdrun-record: the tool failed to start (exit status 1)
valdrun-record: none of the processes given with --exclude (999999, 4242) played sound within 3 seconds, so the tool did not start" ] ||
	    die "not the tool's line and the recorder's"
	[ ! -e n.wav ] || die "n.wav left behind"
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
fsize)
	# A file size limit, as a full disk: the write fails partway, inside a frame.
	# limit|frames the file keeps (no file when the header does not fit)
	while IFS='|' read -r lim n; do
		# Standard error goes through a pipe, out of the limit's reach.
		FAKETAP=split python3 -c '
import resource, signal, subprocess, sys
def limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]),) * 2)
p = subprocess.run(sys.argv[2:], preexec_fn=limit, stderr=subprocess.PIPE)
open("err", "wb").write(p.stderr)
sys.exit(p.returncode)' "$lim" "$rec" -q --tap "$fake" -o f.wav
		rc=$?
		status 4
		line "valdrun-record: f.wav: File too large"
		if [ -z "$n" ]; then
			[ ! -e f.wav ] || die "f.wav left behind with $(wc -c <f.wav) bytes"
			continue
		fi
		line "valdrun-record: f.wav holds the $n frames ($(awk -v n="$n" 'BEGIN { printf "%.2f", n / 48000 }') s) written before the error"
		[ "$(wc -c <f.wav)" -eq $((58 + 8 * n)) ] || die "size $(wc -c <f.wav) for $n frames"
		[ "$(info f.wav -s)" = "$n" ] || die "header says $(info f.wav -s) frames, not $n"
		counter f.wav 58 "$n"
		! grep -q "recorded" err || die "a recording reported"
		rm -f f.wav
	done <<-'T'
	100003|12493
	400061|50000
	40|
	T
	;;
noseek)
	# Outputs that cannot seek are refused before anything is recorded.
	mkfifo fifo
	FAKETAP=split timeout -s KILL 20 "$rec" -q --tap "$fake" --seconds 1 -o fifo 2>err
	rc=$?
	status 4
	line "valdrun-record: fifo cannot seek, so a WAV file's sizes cannot be written there; -o - writes raw frames to standard output"
	{ FAKETAP=split timeout -s KILL 20 "$rec" -q --tap "$fake" --seconds 1 -o /dev/stdout 2>err; echo $? >st; } | cat >out
	rc=$(cat st)
	status 4
	line "valdrun-record: /dev/stdout cannot seek, so a WAV file's sizes cannot be written there; -o - writes raw frames to standard output"
	[ ! -s out ] || die "$(wc -c <out) bytes written to the pipe"
	# A terminal passes the first look and is refused once opened.
	FAKETAP=split timeout -s KILL 20 python3 -c '
import os, subprocess, sys
m, s = os.openpty()
p = subprocess.run(sys.argv[1:] + ["-o", os.ttyname(s)], stderr=open("err", "wb"))
with open("err", "ab") as f:
    f.write(b"tty %s\n" % os.ttyname(s).encode())
sys.exit(p.returncode)' "$rec" -q --tap "$fake" --seconds 1
	rc=$?
	status 4
	tty=$(sed -n 's/^tty //p' err)
	line "valdrun-record: $tty cannot seek, so a WAV file's sizes cannot be written there; -o - writes raw frames to standard output"
	! grep -q "recorded" err || die "a recording reported"
	;;
rawnonblock)
	# The reader of a non-blocking standard output pauses for 1.5 s.
	world "$counting"
	timeout -s KILL 30 python3 -c '
import fcntl, os, subprocess, sys, time
r, w = os.pipe()
fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
p = subprocess.Popen(sys.argv[1:], stdout=w, stderr=open("err", "wb"))
os.close(w)
d = os.read(r, 1000)
time.sleep(1.5)
while True:
    b = os.read(r, 65536)
    if not b:
        break
    d += b
open("raw", "wb").write(d)
sys.exit(p.wait())' "$rec" -q --seconds 1 -o -
	rc=$?
	status 0
	line "valdrun-record: the tool stopped cleanly"
	counter raw 0 48000
	;;
*)
	die "no case $case"
	;;
esac
