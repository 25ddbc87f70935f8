// A strict ES module host of the package, for the compiler only: every export in use, and
// the misuses its declarations must refuse.
import { start, TEMPFAIL } from 'valdrun-tap';
import type { End, Header, Tap } from 'valdrun-tap';

const abort = new AbortController();
const tap: Tap = start('/Applications/Valdrun.app/Contents/MacOS/valdrun-tap', [process.pid], {
	env: { ...process.env, LANG: 'C' },
	signal: abort.signal,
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
