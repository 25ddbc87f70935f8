// A strict CommonJS host of the package, for the compiler only.
import vt = require('valdrun-tap');

const tap: vt.Tap = vt.start('valdrun-tap', [process.pid]);
tap.on('header', ({ rate, own }) => console.log(rate * 2, own * 2));
tap.on('end', (e: vt.End) => console.log(e.signal, e.failure));
async function record(): Promise<number> {
	let n = 0;
	for await (const lr of tap)
		n += lr.length / 2;
	const end = await tap.ended;
	return end.status === vt.TEMPFAIL ? -n : n;
}
record().then((n) => console.log(n));
// @ts-expect-error: the header's members are numbers
tap.on('header', ({ rate }) => rate.toUpperCase());
// @ts-expect-error: the header's listener gets a Header
tap.once('header', (r: vt.Restart) => r.delay);
