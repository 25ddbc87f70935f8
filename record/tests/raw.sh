#!/bin/sh
# End-to-end checks of raw frames on standard output (-o -), for a reader that keeps up,
# leaves, stalls or pauses.
# Usage: raw.sh CASE BINDIR FAKETAP
set -u
. "$(dirname "$0")/common.sh"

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
