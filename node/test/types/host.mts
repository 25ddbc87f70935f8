// A strict ES module host of the package, for the compiler only: every export in use, and
// the misuses its declarations must refuse.
import { start, TEMPFAIL } from 'valdrun-tap';
import type { Code, End, Header, Stall, Tap } from 'valdrun-tap';

const abort = new AbortController();
const tap: Tap = start('/Applications/Valdrun.app/Contents/MacOS/valdrun-tap', [process.pid], {
	env: { ...process.env, LANG: 'C' },
	signal: abort.signal,
	latencyMs: 20,
	headerTimeout: 8000,
	stallTimeout: 5000,
	stallEnds: false,
});
let rate = 0;
tap.on('header', (h: Header) => { rate = h.rate + h.own; });
tap.on('frames', (lr) => { rate += lr.length; });
tap.on('restart', ({ status, failure, delay }) => {
	const s: 75 = status;
	console.log(s === TEMPFAIL, failure?.length, delay.toFixed());
});
tap.once('giveup', ({ runs, failure }) => console.log(runs + 1, failure));
tap.on('end', ({ status, signal, failure }: End) => console.log(status ?? signal, failure));
tap.on('stall', (s: Stall) => console.log(s.ms.toFixed()));
tap.off('frames', () => {});
const act = (code: Code | null): string => {
	switch (code) {
	case 'ENOENT': case 'EACCES': return 'reinstall';
	case 'ENOHEADER': case 'ESTALL': return 'again';
	default: return code ?? 'nothing';
	}
};
console.log(act((await tap.ended).code));

for await (const lr of tap) {
	const f: Float32Array = lr;
	if (f.length > rate)
		break;
}
const end: End = await tap.stop(2000);
const again: End = await tap.ended;
console.log(end.status === again.status);

// @ts-expect-error: the rate is a number
tap.on('header', (h) => { const s: string = h.rate; return s; });
// @ts-expect-error: the frames are no array of numbers
tap.on('frames', (lr) => { const a: number[] = lr; return a; });
// @ts-expect-error: the status is null after a signal
const code: number = end.status;
// @ts-expect-error: the PIDs are numbers
start('valdrun-tap', ['4711']);
// @ts-expect-error: there is no such option
start('valdrun-tap', [], { timeout: 5 });
// @ts-expect-error: stop gives a promise of the end, not the end
const now: End = tap.stop();
console.log(code, now);
// @ts-expect-error: the end brings an End, not a Header
tap.on('end', (e: Header) => e.rate);
// @ts-expect-error: there is no such event
tap.on('restar', (r: unknown) => r);
// @ts-expect-error: a stall brings no frames
tap.once('stall', (f: Float32Array) => f.length);
// @ts-expect-error: the host does not emit the tap's events
tap.emit('end', end);
// @ts-expect-error: the package emits no 'error'
tap.on('error', (e: Error) => e.message);
// @ts-expect-error: the latency budget is a number of ms
start('valdrun-tap', [], { latencyMs: '20' });
// @ts-expect-error: the end's code is no number
const n: number = end.code;
console.log(n);
