// valdrun-tap for Node: starts the capture helper with pipes, reads its header, hands out
// the frames as events and to `for await`, stops it, starts it again when it ends with
// status 75, and never waits for it without a deadline.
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
// The waits of headerTimeout and stallTimeout unless given, in ms: the first well above
// the tool's own wait of about 3 s for the host's sound, the second as the host guide's.
const HEADERWAIT = 10000;
const STALLWAIT = 2000;
const LONGESTWAIT = 2147483647;	// what setTimeout takes
const LONGESTBUDGET = 1000;	// the longest latency budget the tool takes, in ms
const HEADER = /^\{"rate":(-?\d+),"own":(\d+)\}$/;
// The user's line for each way the host itself ends a run.
const lines = {
	ENOENT: 'The capture helper is missing, so the capture did not start. Reinstall the app.',
	EACCES: 'The capture helper cannot be run, so the capture did not start. Reinstall the app.',
	ENOHEADER: 'The capture helper did not start streaming, so the capture stopped. Press Start again.',
	EBADHEADER: 'The capture helper sent a stream this app cannot read, so the capture stopped. Reinstall the app.',
	ESTALL: 'No sound came for a while, so the capture stopped. Press Start again.',
};

if (os.endianness() !== 'LE')
	throw new Error('valdrun-tap frames are little-endian floats');

// The end record, with the line of the code when the run gave none of its own.
function record(status, signal, code, line) {
	return { status, signal, code, failure: line || lines[code] || null };
}

// The capture's end: once, to the event, the loops and the promise.
function over(c, r) {
	c.finished = true;
	c.signal?.removeEventListener('abort', c.abort);
	c.tap.emit('end', r);
	for (const q of c.loops)
		wake(c, q);
	c.finish(r);
}

// The frames' way to the `for await` loops. Reading holds back while a loop has HOLD s of
// frames waiting, and never once a stop has begun: the tool then passes on what its ring
// holds and ends. A run holds back from its header on; the stall's wait does not run
// while it does.
function flow(c) {
	let behind = false;
	for (const q of c.loops)
		behind = behind || q.bytes >= c.limit;
	behind = behind && !c.stopping;
	if (behind === c.held)
		return;
	c.held = behind;
	const r = c.run;
	if (r === null || r.rate <= 0)
		return;
	if (c.held)
		r.child.stdout.pause();
	else
		r.child.stdout.resume();
	stallwait(c, r);
}

// Hands a waiting loop its next frames, or its end.
function wake(c, q) {
	if (q.wake === null || (q.items.length === 0 && !c.finished))
		return;
	const resolve = q.wake;
	q.wake = null;
	resolve(take(c, q));
}

function take(c, q) {
	if (q.items.length === 0)
		return { value: undefined, done: true };
	const f = q.items.shift();
	q.bytes -= f.byteLength;
	flow(c);
	return { value: f, done: false };
}

function hand(c, f) {
	c.tap.emit('frames', f);
	for (const q of c.loops) {
		q.items.push(f);
		q.bytes += f.byteLength;
		wake(c, q);
	}
	flow(c);
}

// Each loop gets the frames from its start on, and the end; leaving it early stops the
// tool, and the leaving waits for the end.
function loop(c) {
	const q = { items: [], bytes: 0, wake: null };
	c.loops.add(q);
	const leave = () => {
		c.loops.delete(q);
		q.items = [];
		q.bytes = 0;
		return c.tap.stop().then(() => ({ value: undefined, done: true }));
	};
	return {
		next: () => {
			if (q.items.length > 0 || c.finished || !c.loops.has(q))
				return Promise.resolve(take(c, q));
			return new Promise((resolve) => { q.wake = resolve; });
		},
		return: leave,
		[Symbol.asyncIterator]() { return this; },
	};
}

// One run of the tool: its header, its frames, its end. rate is 0 until the header has
// come, and -1 once the host has refused it; wait is the header's wait, then the stall's.
function run(c) {
	const r = { child: null, head: Buffer.alloc(0), rate: 0, rest: Buffer.alloc(0), err: '', got: 0,
		code: null, line: null, done: false, wait: null };
	c.run = r;
	r.child = spawn(c.tool, c.args, { env: c.env, stdio: ['pipe', 'pipe', 'pipe'] });
	r.child.stdin.on('error', () => {});	// the tool may be gone before its input ends
	r.child.stderr.setEncoding('utf8');
	r.child.stderr.on('data', (s) => { if (r.err.length < 4096) r.err += s; });
	r.child.stdout.on('data', (chunk) => {
		if (r.rate > 0)
			frames(c, r, chunk);
		else if (r.rate === 0)
			header(c, r, chunk);
	});
	r.wait = setTimeout(() => giveup(c, r, 'ENOHEADER'), c.headerwait);
	// A tool that could not be started at all ends the run here, with the system's code.
	r.child.on('error', (e) => {
		if (r.child.pid !== undefined)
			return;
		r.code = e.code || 'ENOENT';
		r.line = `The capture helper could not be started (${r.code}), so the capture did not start.`;
		ended(c, r, null, null);
	});
	r.child.on('close', (status, signal) => ended(c, r, status, signal));
}

// The header line, up to 64 bytes; the frames that follow it in the same read.
function header(c, r, chunk) {
	r.head = Buffer.concat([r.head, chunk]);
	const lf = r.head.indexOf(10);
	if (lf < 0 && r.head.length < 64)
		return;
	const m = lf >= 0 && lf < 64 ? HEADER.exec(r.head.toString('latin1', 0, lf)) : null;
	if (m === null || Number(m[1]) < 1)
		return giveup(c, r, 'EBADHEADER');
	r.rate = Number(m[1]);
	c.limit = HOLD * 8 * r.rate;
	// A loop still behind from the run before holds this one back too.
	if (c.held)
		r.child.stdout.pause();
	stallwait(c, r);
	c.tap.emit('header', { rate: r.rate, own: Number(m[2]) });
	frames(c, r, r.head.subarray(lf + 1));
}

function frames(c, r, bytes) {
	if (r.rest.length > 0)
		bytes = Buffer.concat([r.rest, bytes]);
	const whole = bytes.length - bytes.length % 8;
	r.rest = Buffer.from(bytes.subarray(whole));
	if (whole === 0)
		return;
	r.wait.refresh();
	// A chunk can start at any byte offset; the copy is aligned for Float32Array.
	const f = new Float32Array(whole / 4);
	new Uint8Array(f.buffer).set(bytes.subarray(0, whole));
	r.got += whole / 8;
	hand(c, f);
}

// The stall's wait, from the header on: armed afresh, or cleared while reading holds back.
// It ends once per stretch without frames, and the next frames arm it again.
function stallwait(c, r) {
	if (r.rate <= 0 || r.done)
		return;
	clearTimeout(r.wait);
	if (!c.held)
		r.wait = setTimeout(() => stalled(c, r), c.stallwait);
}

function stalled(c, r) {
	if (c.stopping)
		return;
	if (c.stallends)
		return giveup(c, r, 'ESTALL');
	c.tap.emit('stall', { ms: c.stallwait });
}

// The host gives up on the run: the tool is stopped and the capture ends with the code.
function giveup(c, r, code) {
	r.code = code;
	if (r.rate === 0)
		r.rate = -1;	// no header taken from here on: read on only so that the tool can finish
	stop(c);
}

// A run has ended: the capture ends with it, or starts again after status 75. A tool that
// ends before its header, unasked and without a line, ends as one that sent no header.
function ended(c, r, status, signal) {
	if (r.done)
		return;
	r.done = true;
	clearTimeout(r.wait);
	c.kills.forEach(clearTimeout);
	c.kills = [];
	c.run = null;
	if (r.rate === 0 && r.code === null && r.err === '' && !c.stopping)
		r.code = 'ENOHEADER';
	const line = r.code !== null ? lines[r.code] || r.line : r.err.split('\n')[0];
	const e = record(status, signal, r.code, line);
	if (status === TEMPFAIL && r.rate > 0 && !c.stopping)
		return again(c, r.got, r.rate, e);
	over(c, e);
}

// After a status-75 ending: a restart after the wait, or none when the runs are short.
function again(c, got, rate, e) {
	if (got >= GOOD * rate) {
		c.delay = FIRST;
		c.short = 0;
	} else if (++c.short === SHORT) {
		c.tap.emit('giveup', { runs: c.short, failure: e.failure });
		return over(c, e);
	}
	// Set before the event, whose listener may stop at once.
	c.waiting = { timer: setTimeout(() => { c.waiting = null; run(c); }, c.delay), e };
	const wait = c.delay;
	c.delay = Math.min(2 * c.delay, LONGEST);
	c.tap.emit('restart', { status: e.status, failure: e.failure, delay: wait });
}

// Closes the tool's input; SIGTERM follows after deadline ms, SIGKILL after twice that.
// Before the header the tool heeds no input, so SIGTERM comes at once and SIGKILL after
// deadline ms. A stop while a restart waits ends at once.
function stop(c, deadline = 3000) {
	c.stopping = true;
	if (c.waiting !== null) {
		clearTimeout(c.waiting.timer);
		over(c, c.waiting.e);
		c.waiting = null;
	}
	flow(c);
	const r = c.run;
	if (r === null || r.child.pid === undefined || r.child.exitCode !== null || r.child.signalCode !== null ||
	    c.kills.length > 0)
		return c.tap.ended;
	const child = r.child;
	child.stdin.end();
	if (r.rate > 0)
		c.kills.push(setTimeout(() => child.kill('SIGTERM'), deadline));
	else
		child.kill('SIGTERM');
	c.kills.push(setTimeout(() => child.kill('SIGKILL'), (r.rate > 0 ? 2 : 1) * deadline));
	return c.tap.ended;
}

// A whole number from least to most, or the RangeError that says what it must be.
function whole(name, v, least, most) {
	if (!Number.isInteger(v) || v < least || v > most)
		throw new RangeError(`valdrun-tap: ${name} must be a whole number from ${least} to ${most}, not ${v}`);
	return v;
}

// Starts tool with the host's PIDs and returns the tap: an emitter of 'header', 'frames',
// 'stall', 'restart', 'giveup' and 'end' (valdrun-tap.d.ts says what each brings), an
// async iterable of the frames, and stop(deadline) and ended, promises of the end. An
// abort of options.signal stops as stop() does; a signal aborted already starts nothing.
function start(tool, pids = [], options = {}) {
	const { env = process.env, signal, latencyMs, headerTimeout = HEADERWAIT, stallTimeout = STALLWAIT,
		stallEnds = false } = options;
	const c = {
		tap: new EventEmitter(),
		tool,
		env,
		signal,
		args: (latencyMs === undefined ? [] : [`--latency-ms=${whole('latencyMs', latencyMs, 0, LONGESTBUDGET)}`])
			.concat(pids.map(String)),
		headerwait: whole('headerTimeout', headerTimeout, 1, LONGESTWAIT),
		stallwait: whole('stallTimeout', stallTimeout, 1, LONGESTWAIT),
		stallends: stallEnds === true,
		run: null,		// the run of the tool under way, or null
		stopping: false,	// a stop has begun
		kills: [],		// the stop's timers of SIGTERM and SIGKILL
		delay: FIRST,		// the wait before the next restart
		short: 0,		// runs in a row that ended with 75 after less than GOOD s
		waiting: null,		// the restart's timer and the ending it follows
		finished: false,	// the end has come
		loops: new Set(),	// the queues of the `for await` loops
		limit: Infinity,	// bytes of HOLD s at the current run's rate
		held: false,		// reading holds back for a loop that is behind
		finish: null,		// resolves ended
		abort: null,		// the signal's listener
	};
	c.tap.ended = new Promise((resolve) => { c.finish = resolve; });
	c.tap.stop = (deadline) => stop(c, deadline);
	c.tap[Symbol.asyncIterator] = () => loop(c);
	if (signal?.aborted) {
		process.nextTick(() => over(c, record(null, null, 'ABORT_ERR', null)));
		return c.tap;
	}
	if (signal !== undefined) {
		c.abort = () => stop(c);
		signal.addEventListener('abort', c.abort, { once: true });
	}
	run(c);
	return c.tap;
}

module.exports = { start, TEMPFAIL };
