// valdrun-tap for Node: starts the capture helper with pipes, reads its header, hands out
// the frames as events and to `for await`, stops it, and starts it again when it ends
// with status 75.
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const os = require('node:os');

const TEMPFAIL = 75;	// the capture could not go on as it was: start again
// Restarts after status 75: the first after FIRST ms, each next one after twice the wait
// before, at most LONGEST ms. A run that brought GOOD seconds of frames starts the count
// afresh; SHORT runs in a row that brought less mean starting again does not help.
const FIRST = 500;
const LONGEST = 8000;
const GOOD = 2;
const SHORT = 3;
// Seconds of frames a `for await` loop may have waiting before reading holds back.
const HOLD = 1;
const HEADER = /^\{"rate":(-?\d+),"own":(\d+)\}$/;

if (os.endianness() !== 'LE')
	throw new Error('valdrun-tap frames are little-endian floats');

// Starts tool with the host's PIDs and returns an emitter of
//   'header'  {rate, own}                once per run, before its frames
//   'frames'  Float32Array               left, right, left, ...: whole frames only
//   'restart' {status, failure, delay}   a run ended with 75; the next one begins in
//                                        delay ms
//   'giveup'  {runs, failure}            the last runs in a row each ended with 75 after
//                                        less than 2 s of frames: no more restarts
//   'end'     {status, signal, failure}  the last run has ended; failure is its line
//                                        on standard error (or why the host gave up), or null
// that is also an async iterable of the frames, with stop(deadline) to end it: standard
// input is closed, then SIGTERM follows after deadline ms and SIGKILL after twice that; a
// stop while a restart waits ends at once. stop() and ended give a promise of the end.
// An abort of options.signal stops as stop() does.
function start(tool, pids = [], { env = process.env, signal } = {}) {
	const tap = new EventEmitter();
	let child = null;
	let stopping = false;
	let timers = [];
	let delay = FIRST;		// the wait before the next restart
	let short = 0;			// runs in a row that ended with 75 after less than GOOD s
	let waiting = null;		// the restart's timer and the ending it follows
	let finished = false;		// the end has come
	const loops = new Set();	// the queues of the `for await` loops
	let limit = Infinity;		// bytes of HOLD s at the current run's rate
	let held = false;		// reading holds back for a loop that is behind
	let finish;
	tap.ended = new Promise((resolve) => { finish = resolve; });

	const over = (r) => {
		finished = true;
		tap.emit('end', r);
		for (const q of loops)
			wake(q);
		finish(r);
	};
	// Reading holds back while a loop has HOLD s of frames waiting, and never once a stop
	// has begun: the tool then passes on what its ring holds and ends.
	const flow = () => {
		let behind = false;
		for (const q of loops)
			behind = behind || q.bytes >= limit;
		behind = behind && !stopping;
		if (behind === held)
			return;
		held = behind;
		if (held)
			child.stdout.pause();
		else
			child.stdout.resume();
	};
	// Hands a waiting loop its next frames, or its end.
	const wake = (q) => {
		if (q.wake === null || (q.items.length === 0 && !finished))
			return;
		const resolve = q.wake;
		q.wake = null;
		resolve(take(q));
	};
	const take = (q) => {
		if (q.items.length === 0)
			return { value: undefined, done: true };
		const f = q.items.shift();
		q.bytes -= f.byteLength;
		flow();
		return { value: f, done: false };
	};
	const hand = (f) => {
		tap.emit('frames', f);
		for (const q of loops) {
			q.items.push(f);
			q.bytes += f.byteLength;
			wake(q);
		}
		flow();
	};
	// After a status-75 ending: a restart after the wait, or none when the runs are short.
	const again = (got, rate, r) => {
		if (got >= GOOD * rate) {
			delay = FIRST;
			short = 0;
		} else if (++short === SHORT) {
			tap.emit('giveup', { runs: short, failure: r.failure });
			return over(r);
		}
		// Set before the event, whose listener may stop at once.
		waiting = { timer: setTimeout(() => { waiting = null; run(); }, delay), r };
		const wait = delay;
		delay = Math.min(2 * delay, LONGEST);
		tap.emit('restart', { status: r.status, failure: r.failure, delay: wait });
	};

	function run() {
		let head = Buffer.alloc(0);	// the header line so far
		let rate = 0;			// from the header; -1 once the stream is refused
		let rest = Buffer.alloc(0);	// 0 to 7 bytes of a frame that a read split
		let err = '';
		let why = null;			// why this host gave up on the run
		let got = 0;			// frames of this run
		let done = false;

		const frames = (bytes) => {
			if (rest.length > 0)
				bytes = Buffer.concat([rest, bytes]);
			const whole = bytes.length - bytes.length % 8;
			rest = Buffer.from(bytes.subarray(whole));
			if (whole === 0)
				return;
			// A chunk can start at any byte offset; the copy is aligned for Float32Array.
			const f = new Float32Array(whole / 4);
			new Uint8Array(f.buffer).set(bytes.subarray(0, whole));
			got += whole / 8;
			hand(f);
		};
		const refuse = (what) => {
			why = what;
			rate = -1;
			tap.stop();
		};
		const end = (status, signal) => {
			if (done)
				return;
			done = true;
			timers.forEach(clearTimeout);
			timers = [];
			const r = { status, signal, failure: why || err.split('\n')[0] || null };
			if (status === TEMPFAIL && rate > 0 && !stopping)
				return again(got, rate, r);
			over(r);
		};

		child = spawn(tool, pids.map(String), { env, stdio: ['pipe', 'pipe', 'pipe'] });
		child.stdin.on('error', () => {});	// the tool may be gone before its input ends
		child.stderr.setEncoding('utf8');
		child.stderr.on('data', (s) => { if (err.length < 4096) err += s; });
		child.stdout.on('data', (chunk) => {
			if (rate > 0)
				return frames(chunk);
			if (rate < 0)
				return;		// refused: read on only so that the tool can finish
			head = Buffer.concat([head, chunk]);
			const lf = head.indexOf(10);
			if (lf < 0) {
				if (head.length >= 64)
					refuse('no header line in the first 64 bytes');
				return;
			}
			const line = head.toString('latin1', 0, lf);
			const m = HEADER.exec(line);
			if (lf >= 64 || m === null || Number(m[1]) < 1)
				return refuse('bad header ' + JSON.stringify(line.slice(0, 64)));
			rate = Number(m[1]);
			limit = HOLD * 8 * rate;
			tap.emit('header', { rate, own: Number(m[2]) });
			frames(head.subarray(lf + 1));
		});
		// A loop still behind from the run before holds this one back too.
		if (held)
			child.stdout.pause();
		// A tool that could not be started at all ends the run here.
		child.on('error', (e) => {
			if (child.pid === undefined) {
				why = e.message;
				end(null, null);
			}
		});
		child.on('close', end);
	}

	tap.stop = (deadline = 3000) => {
		stopping = true;
		if (waiting !== null) {
			clearTimeout(waiting.timer);
			over(waiting.r);
			waiting = null;
		}
		flow();
		const c = child;
		if (c.pid !== undefined && c.exitCode === null && c.signalCode === null && timers.length === 0) {
			c.stdin.end();
			timers.push(setTimeout(() => c.kill('SIGTERM'), deadline));
			timers.push(setTimeout(() => c.kill('SIGKILL'), 2 * deadline));
		}
		return tap.ended;
	};

	// Each loop gets the frames from its start on, and the end; leaving it early stops
	// the tool, and the leaving waits for the end.
	tap[Symbol.asyncIterator] = () => {
		const q = { items: [], bytes: 0, wake: null };
		loops.add(q);
		const leave = () => {
			loops.delete(q);
			q.items = [];
			q.bytes = 0;
			return tap.stop().then(() => ({ value: undefined, done: true }));
		};
		return {
			next: () => {
				if (q.items.length > 0 || finished || !loops.has(q))
					return Promise.resolve(take(q));
				return new Promise((resolve) => { q.wake = resolve; });
			},
			return: leave,
			[Symbol.asyncIterator]() { return this; },
		};
	};

	if (signal !== undefined) {
		const abort = () => tap.stop();
		signal.addEventListener('abort', abort, { once: true });
		tap.ended.then(() => signal.removeEventListener('abort', abort));
	}
	run();
	if (signal !== undefined && signal.aborted)
		tap.stop();
	return tap;
}

module.exports = { start, TEMPFAIL };
