// The package against the real valdrun-tap (built against the stand-in), and against a
// fake tool for what the real one cannot be made to do on cue.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const { getEventListeners } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start, TEMPFAIL } = require('../valdrun-tap.js');

const tool = process.env.VALDRUN_TAP || path.join(__dirname, '..', '..', 'build', 'valdrun-tap');
const fake = path.join(__dirname, 'faketap');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, cond, ms = 10000) {
	for (const t0 = Date.now(); !cond(); await sleep(5))
		if (Date.now() - t0 > ms)
			throw new Error('timed out waiting for ' + what);
}

// A temporary folder for world files, journals and state, removed pass or fail.
async function scratch(fn) {
	const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'valdrun-node-'));
	try {
		return await fn(dir);
	} finally {
		fs.rmSync(dir, { recursive: true, force: true });
	}
}

// Starts a host for one test, with what it hands out in seen, and leaves no tool running
// when the test ends, pass or fail.
async function running(tool, env, fn, options = {}) {
	const tap = start(tool, options.pids || [], { env, ...options });
	const seen = { headers: [], frames: [], restarts: [], stalls: [], count: 0 };
	tap.on('header', (h) => seen.headers.push(h));
	tap.on('frames', (f) => {
		assert.ok(f instanceof Float32Array && f.length % 2 === 0);
		seen.frames.push(f);
		seen.count += f.length / 2;
	});
	tap.on('restart', (r) => seen.restarts.push(r));
	tap.on('stall', (s) => seen.stalls.push(s));
	try {
		return await fn(tap, seen);
	} finally {
		await tap.stop(500);
	}
}

// The frames are a counter from 0: left k, right -k.
function iscounter(frames, n) {
	const all = new Float32Array(2 * n);
	let at = 0;
	for (const f of frames) {
		all.set(f, at);
		at += f.length;
	}
	assert.strictEqual(at, 2 * n, 'frames in all');
	for (let k = 0; k < n; k++)
		if (all[2 * k] !== k || all[2 * k + 1] !== -k)
			assert.fail(`frame ${k} is ${all[2 * k]}, ${all[2 * k + 1]}`);
}

function world(dir, w) {
	const file = path.join(dir, 'world.json');
	fs.writeFileSync(file, JSON.stringify(w));
	return { ...process.env, VALDRUN_SIM_WORLD: file, VALDRUN_SIM_JOURNAL: path.join(dir, 'journal') };
}

test('the real tool: header, every frame whole and in order, stop by end of input', { timeout: 60000 }, () => {
	assert.ok(fs.existsSync(tool), `no tool at ${tool}: build it, or set VALDRUN_TAP`);
	return scratch(async (dir) => {
		const env = world(dir, { processes: [{ object: 200, sound: 'counter' }], clock: 'fast', cycles: 200 });
		await running(tool, env, async (tap, seen) => {
			await until('200 cycles of frames', () => seen.count >= 200 * 512);
			const end = await tap.stop(5000);
			assert.deepStrictEqual(end, { status: 0, signal: null, code: null, failure: null });
			assert.deepStrictEqual(seen.headers, [{ rate: 48000, own: 0 }]);
			iscounter(seen.frames, 200 * 512);
		});
		// The tool tore down what it made: the last call removed the tap.
		const ops = fs.readFileSync(path.join(dir, 'journal'), 'utf8').trim().split('\n').map((l) => JSON.parse(l).op);
		assert.strictEqual(ops[ops.length - 1], 'AudioHardwareDestroyProcessTap');
	});
});

test('the real tool: a failed start gives its line and status 1, and no restart', { timeout: 60000 }, async () => {
	const cases = [
		{ fail: { AudioHardwareCreateProcessTap: -50 }, line: 'The sound tap failed (error -50)', header: false },
		{ fail: { AudioDeviceStart: 'nope' }, line: 'Starting the tap failed (error 1852797029)', header: true },
	];
	for (const c of cases) {
		await scratch((dir) => running(tool, world(dir, { fail: c.fail }), async (tap, seen) => {
			const end = await tap.ended;
			assert.deepStrictEqual(end, { status: 1, signal: null, code: null, failure: c.line });
			assert.strictEqual(seen.headers.length, c.header ? 1 : 0, c.line);
			assert.deepStrictEqual(seen.restarts, []);
		}));
	}
});

test('frames split anywhere by the reads come out whole, in order and aligned', { timeout: 60000 }, async () => {
	await running(fake, { ...process.env, FAKETAP: 'split' }, async (tap, seen) => {
		await until('1000 frames', () => seen.count >= 1000);
		const end = await tap.stop(5000);
		assert.deepStrictEqual(end, { status: 0, signal: null, code: null, failure: null });
		assert.deepStrictEqual(seen.headers, [{ rate: 48000, own: 1 }]);
		iscounter(seen.frames, 1000);
		assert.ok(seen.frames.length > 1, 'the frames came in more than one piece');
	});
});

test('a tool that does not stop is sent SIGTERM, then SIGKILL, each after the deadline', { timeout: 60000 }, async () => {
	const deadline = 150;
	for (const [mode, signal, waits] of [['deaf', 'SIGTERM', 1], ['stubborn', 'SIGKILL', 2]]) {
		await running(fake, { ...process.env, FAKETAP: mode }, async (tap, seen) => {
			await until('the header', () => seen.headers.length === 1);
			const t0 = Date.now();
			const end = await tap.stop(deadline);
			assert.deepStrictEqual(end, { status: null, signal, code: null, failure: null }, mode);
			assert.ok(Date.now() - t0 >= waits * deadline - 5, `${mode} ended before its deadline`);
		});
	}
});

test('status 75 starts the tool again, with a fresh header and no stale bytes', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = { ...process.env, FAKETAP: 'tempfail', FAKETAP_STATE: path.join(dir, 'ran') };
		await running(fake, env, async (tap, seen) => {
			await until('the second run\'s frames', () => seen.headers.length === 2 && seen.count >= 11);
			const end = await tap.stop(5000);
			assert.deepStrictEqual(end, { status: 0, signal: null, code: null, failure: null });
			assert.deepStrictEqual(seen.restarts,
			    [{ status: TEMPFAIL, failure: 'The sound device changed its rate. Press Start again.', delay: 500 }]);
			assert.deepStrictEqual(seen.headers, [{ rate: 44100, own: 1 }, { rate: 48000, own: 1 }]);
			// One whole frame of the first run (its half frame dropped), then ten of the second.
			iscounter(seen.frames.slice(0, 1), 1);
			iscounter(seen.frames.slice(1), 10);
		});
	}));

// What the package says when it gives up on the header, from valdrun-tap.js.
const lines = {
	ENOENT: 'The capture helper is missing, so the capture did not start. Reinstall the app.',
	EACCES: 'The capture helper cannot be run, so the capture did not start. Reinstall the app.',
	ENOHEADER: 'The capture helper did not start streaming, so the capture stopped. Press Start again.',
	EBADHEADER: 'The capture helper sent a stream this app cannot read, so the capture stopped. Reinstall the app.',
	ESTALL: 'No sound came for a while, so the capture stopped. Press Start again.',
};

// A header the package does not read: the tool is sent SIGTERM at once, the capture ends
// with EBADHEADER, and a loop ends with no frames.
const badheaders = [
	{ name: 'no line feed in the first 64 bytes', mode: 'noise' },
	{ name: 'a rate of 0', mode: 'line', line: '{"rate":0,"own":0}' },
	{ name: 'no own', mode: 'line', line: '{"rate":48000}' },
	{ name: 'spaces', mode: 'line', line: '{"rate": 48000, "own": 0}' },
];

for (const c of badheaders) {
	test(`a bad header (${c.name}) ends the capture with EBADHEADER`, { timeout: 60000 }, async () => {
		await running(fake, { ...process.env, FAKETAP: c.mode, FAKETAP_LINE: c.line }, async (tap, seen) => {
			const got = [];
			for await (const f of tap)
				got.push(f);
			assert.deepStrictEqual(await tap.ended,
			    { status: null, signal: 'SIGTERM', code: 'EBADHEADER', failure: lines.EBADHEADER });
			assert.deepStrictEqual(seen.headers, []);
			assert.deepStrictEqual(got, []);
		});
	});
}

// A tool that cannot be started: missing, a directory, a file that is not executable.
// The end carries the system's code and a line for the user, and no 'error' is emitted
// (the tap has no listener for it, so one would throw).
test('a tool that cannot be started ends at once, with its code and a line for the user', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		fs.writeFileSync(path.join(dir, 'plain'), '#!/bin/sh\n');
		for (const [at, code] of [['no-such-tool', 'ENOENT'], ['.', 'EACCES'], ['plain', 'EACCES']]) {
			const tap = start(path.join(dir, at));
			let events = 0;
			tap.on('end', () => events++);
			const end = await tap.ended;
			assert.deepStrictEqual(end, { status: null, signal: null, code, failure: lines[code] }, at);
			assert.strictEqual(events, 1);
			assert.strictEqual(tap.stop(), tap.ended);
		}
	}));

// No header in time: the tool is stopped, SIGTERM at once, SIGKILL after the stop's
// deadline for one that ignores it; a tool that ends before its header unasked and
// without a line ends the same way. The loop ends with the capture.
const noheaders = [
	{ mode: 'mute', end: { status: null, signal: 'SIGTERM' }, least: 300 },
	{ mode: 'hard', end: { status: null, signal: 'SIGKILL' }, least: 3300 },
	{ mode: 'quit', end: { status: 0, signal: null }, least: 0 },
];

for (const c of noheaders) {
	test(`no header (${c.mode}): the capture ends with ENOHEADER, the tool stopped`, { timeout: 60000 }, async () => {
		const t0 = Date.now();
		await running(fake, { ...process.env, FAKETAP: c.mode }, async (tap) => {
			for await (const f of tap)
				assert.fail(`frames ${f.length}`);
			assert.deepStrictEqual(await tap.ended, { ...c.end, code: 'ENOHEADER', failure: lines.ENOHEADER });
			assert.ok(Date.now() - t0 >= c.least, `ended after ${Date.now() - t0} ms`);
		}, { headerTimeout: 300 });
	});
}

// The default wait for the header is longer than the tool's own for the host's sound: a
// host that passes a PID that plays nothing gets the tool's line and status 1.
test('a PID that plays nothing: the tool\'s own line, before the package\'s wait ends', { timeout: 60000 }, () =>
	scratch((dir) => running(tool, world(dir, { processes: [{ pid: 4242, running: false }, { sound: 'counter' }] }), async (tap, seen) => {
		assert.deepStrictEqual(await tap.ended, { status: 1, signal: null, code: null,
		    failure: 'Valdrun\'s own sound output was not found, so the sound tap was not started. Press Start again.' });
		assert.deepStrictEqual(seen.headers, []);
	}, { pids: [4242] })));

// A stop while the tool waits for the host's sound: SIGTERM at once, and the end is a
// stop, not a failure; a tool that ignores SIGTERM gets SIGKILL after the deadline.
test('a stop before the header sends SIGTERM at once and ends as a stop', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = world(dir, { processes: [{ pid: 4242, running_after_ms: 60000 }] });
		await running(tool, env, async (tap) => {
			await until('the tool asking for its PID', () => fs.existsSync(path.join(dir, 'journal')) &&
			    fs.readFileSync(path.join(dir, 'journal'), 'utf8').includes('"piro"'));
			const t0 = Date.now();
			assert.deepStrictEqual(await tap.stop(5000), { status: null, signal: 'SIGTERM', code: null, failure: null });
			assert.ok(Date.now() - t0 < 1000, `the stop took ${Date.now() - t0} ms`);
		}, { pids: [4242] });
		const ready = path.join(dir, 'hard');
		await running(fake, { ...process.env, FAKETAP: 'hard', FAKETAP_STATE: ready }, async (tap) => {
			await until('SIGTERM ignored', () => fs.existsSync(ready));
			const t0 = Date.now();
			assert.deepStrictEqual(await tap.stop(200), { status: null, signal: 'SIGKILL', code: null, failure: null });
			assert.ok(Date.now() - t0 >= 195, `SIGKILL after ${Date.now() - t0} ms`);
		});
	}));

// A stream that stops delivering: a header and no frames, or a device that delivers 20
// cycles and no more. A stall is told once per stretch and the capture goes on, or with
// stallEnds, it ends the capture with ESTALL, the tool stopped as stop() does.
const stalls = [
	{ name: 'a header and no frames', tool: fake, env: () => ({ ...process.env, FAKETAP: 'header' }), frames: 0 },
	{ name: 'a device that stops delivering', tool,
	    env: (dir) => world(dir, { processes: [{ sound: 'counter' }], clock: 'fast', cycles: 20 }), frames: 20 * 512 },
];

for (const c of stalls) {
	test(`a stall (${c.name}) is told and the capture goes on`, { timeout: 60000 }, () =>
		scratch((dir) => running(c.tool, c.env(dir), async (tap, seen) => {
			await until('the stall', () => seen.stalls.length === 1);
			assert.deepStrictEqual(seen.stalls, [{ ms: 200 }]);
			await sleep(500);
			assert.deepStrictEqual(seen.stalls, [{ ms: 200 }], 'one stall per stretch without frames');
			assert.strictEqual(await Promise.race([tap.ended, 'running']), 'running');
			assert.deepStrictEqual(await tap.stop(5000), { status: 0, signal: null, code: null, failure: null });
			assert.strictEqual(seen.count, c.frames);
		}, { stallTimeout: 200 })));

	test(`a stall (${c.name}) ends the capture with ESTALL when asked`, { timeout: 60000 }, () =>
		scratch((dir) => running(c.tool, c.env(dir), async (tap, seen) => {
			let n = 0;
			for await (const f of tap)
				n += f.length / 2;
			assert.deepStrictEqual(await tap.ended, { status: 0, signal: null, code: 'ESTALL', failure: lines.ESTALL });
			assert.deepStrictEqual(seen.stalls, []);
			assert.strictEqual(n, c.frames);
		}, { stallTimeout: 200, stallEnds: true })));
}

// A loop that falls behind holds the reading back, and frames stop coming for as long as
// it does: that is no stall.
test('a loop that holds the reading back is not told of a stall', { timeout: 60000 }, () =>
	scratch((dir) => running(tool, world(dir, { processes: [{ sound: 'counter' }] }), async (tap, seen) => {
		let n = 0;
		let read = 0;
		for await (const f of tap) {
			if (n === 0) {
				await sleep(2500);
				read = seen.count;
			}
			n += f.length / 2;
			if (n >= 3 * 48000)
				break;
		}
		assert.ok(read < 1.5 * 48000, `${read} frames read while the loop slept 2.5 s: the reading did not hold back`);
		assert.deepStrictEqual(seen.stalls, []);
	}, { stallTimeout: 300 })));

// The tool's own options come before the PIDs; a bad one is refused before anything starts.
test('latencyMs passes --latency-ms to the tool; bad options throw before a start', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const state = path.join(dir, 'args');
		await running(fake, { ...process.env, FAKETAP: 'args', FAKETAP_STATE: state }, async (tap, seen) => {
			await until('the header', () => seen.headers.length === 1);
			assert.deepStrictEqual(JSON.parse(fs.readFileSync(state, 'utf8')), ['--latency-ms=20', '4711', '4712']);
		}, { latencyMs: 20, pids: [4711, 4712] });
		// 0 is a budget too: a wake-up every cycle, as a host that needs the least latency asks.
		await running(fake, { ...process.env, FAKETAP: 'args', FAKETAP_STATE: state }, async (tap, seen) => {
			await until('the header', () => seen.headers.length === 1);
			assert.deepStrictEqual(JSON.parse(fs.readFileSync(state, 'utf8')), ['--latency-ms=0']);
		}, { latencyMs: 0 });
		for (const o of [{ latencyMs: -1 }, { latencyMs: 1001 }, { latencyMs: 2.5 }, { headerTimeout: -1 }, { stallTimeout: Infinity }])
			assert.throws(() => start(fake, [], { env: { ...process.env, FAKETAP: 'args', FAKETAP_STATE: state }, ...o }),
			    RangeError, JSON.stringify(o));
	}));

const wentaway = 'The sound device went away, so the capture stopped. Press Start again.';

// Each run of the tool reads the next world of the list: its device dies at the cycle given,
// 0 for at once (no frames), 200 for over 2 s of frames on the fast clock.
const restartcases = [
	{ name: 'a device that dies at once', dies: [0, 0, 0], delays: [500, 1000] },
	{ name: 'a run of over 2 s in between', dies: [0, 0, 200, 0, 0, 0], delays: [500, 1000, 500, 1000, 2000] },
];

for (const c of restartcases) {
	test(`restarts after status 75, ${c.name}: waits of ${c.delays}, then the host gives up`, { timeout: 60000 }, () =>
		scratch(async (dir) => {
			const next = (i) => world(dir, { processes: [{ sound: 'counter' }], clock: 'fast', device_dies: c.dies[i] });
			await running(tool, next(0), async (tap, seen) => {
				const times = { header: [], restart: [] };
				let giveup = null;
				tap.on('header', () => times.header.push(Date.now()));
				tap.on('restart', () => {
					times.restart.push(Date.now());
					next(times.restart.length);
				});
				tap.on('giveup', (g) => { giveup = g; });
				const end = await tap.ended;
				assert.deepStrictEqual(end, { status: TEMPFAIL, signal: null, code: null, failure: wentaway });
				assert.deepStrictEqual(giveup, { runs: 3, failure: wentaway });
				assert.deepStrictEqual(seen.restarts.map((r) => r.delay), c.delays);
				assert.ok(seen.restarts.every((r) => r.status === TEMPFAIL && r.failure === wentaway));
				assert.strictEqual(seen.headers.length, c.dies.length);
				c.delays.forEach((d, i) => {
					const waited = times.header[i + 1] - times.restart[i];
					assert.ok(waited >= d - 5, `restart ${i} after ${waited} ms, not ${d}`);
				});
				assert.strictEqual(seen.count, 200 * 512 * c.dies.filter((d) => d > 0).length);
			});
		}));
}

// A stop while a restart waits: from the restart's own listener, later from elsewhere, or
// through the abort of the start's signal.
for (const how of ['in the event', 'after the event', 'by an abort']) {
	test(`a stop while a restart waits ends it at once, with no new run (${how})`,
	    { timeout: 60000 }, () =>
		scratch(async (dir) => {
			const env = world(dir, { processes: [{ sound: 'counter' }], clock: 'fast', device_dies: 0 });
			const abort = new AbortController();
			await running(tool, env, async (tap, seen) => {
				let t0 = 0;
				if (how === 'in the event')
					tap.on('restart', () => { t0 = Date.now(); tap.stop(5000); });
				await until('the restart', () => seen.restarts.length === 1);
				if (how === 'after the event') {
					t0 = Date.now();
					tap.stop(5000);
				} else if (how === 'by an abort') {
					t0 = Date.now();
					abort.abort();
				}
				const end = await tap.ended;
				assert.ok(Date.now() - t0 < 100, `the stop took ${Date.now() - t0} ms`);
				assert.deepStrictEqual(end, { status: TEMPFAIL, signal: null, code: null, failure: wentaway });
				await sleep(700);
				assert.strictEqual(seen.headers.length, 1);
			}, { signal: abort.signal });
		}));
}

test('example/main.js records for the seconds given, then stops the tool and says what came', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = world(dir, { processes: [{ sound: 'counter' }], clock: 'fast', cycles: 100 });
		const main = path.join(__dirname, '..', 'example', 'main.js');
		const example = (at) => new Promise((resolve) =>
			execFile(process.execPath, [main, '0.5', at], { env }, (e, stdout) => resolve({ code: e ? e.code : 0, stdout })));
		const t0 = Date.now();
		const out = await example(tool);
		assert.ok(Date.now() - t0 >= 500, 'it stopped early');
		assert.deepStrictEqual(out, { code: 0, stdout: 'header: 48000 Hz, 0 process objects left out\n' +
		    `frames: ${100 * 512}, loudest sample: ${100 * 512 - 1}\nexit status 0\n` });
		assert.deepStrictEqual(await example(path.join(dir, 'no-such-tool')), { code: 1, stdout: 'frames: 0, loudest sample: 0\n' +
		    `failure: ${lines.ENOENT} (ENOENT)\nnot started\n` });
	}));

// The frames through `for await`: the loop gets those of every run, in order, and leaving
// it stops the tool, the leaving done once the tool has ended.
test('for await: every frame whole and in order, the events beside it, a break stops the tool', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = world(dir, { processes: [{ object: 200, sound: 'counter' }], clock: 'fast', cycles: 200 });
		await running(tool, env, async (tap, seen) => {
			const got = [];
			let n = 0;
			for await (const f of tap) {
				assert.ok(f instanceof Float32Array && f.length % 2 === 0);
				got.push(f);
				n += f.length / 2;
				if (n >= 200 * 512)
					break;
			}
			assert.deepStrictEqual(await Promise.race([tap.ended, 'not yet']),
			    { status: 0, signal: null, code: null, failure: null }, 'the break waited for the end');
			iscounter(got, 200 * 512);
			assert.deepStrictEqual(got, seen.frames, 'the loop and the events got the same frames');
		});
	}));

test('for await: the loop goes on over a restart and ends with the tool', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = { ...process.env, FAKETAP: 'tempfail', FAKETAP_STATE: path.join(dir, 'ran') };
		await running(fake, env, async (tap, seen) => {
			const got = [];
			let n = 0;
			for await (const f of tap) {
				got.push(f);
				n += f.length / 2;
				if (n >= 11)
					tap.stop(5000);
			}
			assert.deepStrictEqual(await tap.ended, { status: 0, signal: null, code: null, failure: null });
			assert.strictEqual(seen.restarts.length, 1);
			iscounter(got.slice(0, 1), 1);
			iscounter(got.slice(1), 10);
		});
	}));

test('for await: a failed start ends the loop with no frames', { timeout: 60000 }, () =>
	scratch((dir) => running(tool, world(dir, { fail: { AudioHardwareCreateProcessTap: -50 } }), async (tap) => {
		const got = [];
		for await (const f of tap)
			got.push(f);
		assert.deepStrictEqual(got, []);
		assert.deepStrictEqual(await tap.ended, { status: 1, signal: null, code: null, failure: 'The sound tap failed (error -50)' });
	})));

// A tool that writes 16 MiB as fast as it can to a loop slower than that: what the tool
// has offered but the loop not yet taken (in the pipe, in Node's buffers, in the loop's
// queue) stays below 3 s of frames all through; read without holding back, it would be
// most of the 16 MiB.
test('for await: a slow loop holds the reading back instead of queueing without bound', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const state = path.join(dir, 'offered');
		const total = 256 * 8192;
		await running(fake, { ...process.env, FAKETAP: 'flood', FAKETAP_STATE: state }, async (tap) => {
			const got = [];
			let n = 0;
			let most = 0;
			for await (const f of tap) {
				got.push(f);
				n += f.length / 2;
				most = Math.max(most, Number(fs.readFileSync(state, 'utf8')) - n);
				if (n === total)
					break;
				await sleep(1);
			}
			assert.ok(most < 3 * 48000, `${most} frames were behind the loop`);
			iscounter(got, total);
			assert.deepStrictEqual(await tap.ended, { status: 0, signal: null, code: null, failure: null });
		});
	}));

// An abort of the start's signal while the tool runs stops it as stop() does, and the end
// takes the listener off the signal.
test('an abort while the tool runs stops it as stop() does', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = world(dir, { processes: [{ sound: 'counter' }], clock: 'fast' });
		const abort = new AbortController();
		await running(tool, env, async (tap, seen) => {
			await until('frames', () => seen.count > 0);
			abort.abort();
			assert.deepStrictEqual(await tap.ended, { status: 0, signal: null, code: null, failure: null });
			assert.deepStrictEqual(getEventListeners(abort.signal, 'abort'), []);
			assert.deepStrictEqual(seen.restarts, []);
		}, { signal: abort.signal });
	}));

// A signal aborted already starts nothing, as spawn does: no Core Audio call is made, and
// the capture ends with ABORT_ERR, to its events and to a loop.
test('a signal aborted before the start starts nothing', { timeout: 60000 }, () =>
	scratch(async (dir) => {
		const env = world(dir, { processes: [{ sound: 'counter' }], clock: 'fast' });
		await running(tool, env, async (tap, seen) => {
			let end = null;
			tap.on('end', (e) => { end = e; });
			for await (const f of tap)
				assert.fail(`frames ${f.length}`);
			const want = { status: null, signal: null, code: 'ABORT_ERR', failure: null };
			assert.deepStrictEqual(await tap.ended, want);
			assert.deepStrictEqual(end, want);
			assert.deepStrictEqual(seen.headers, []);
		}, { signal: AbortSignal.abort() });
		await sleep(200);
		assert.strictEqual(fs.existsSync(path.join(dir, 'journal')), false, 'the tool ran');
	}));
