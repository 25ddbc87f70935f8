// The ES module face of valdrun-tap.js: the same functions, so that a host that both
// imports and requires the package gets one library, not two.
import tap from './valdrun-tap.js';

export const { start, TEMPFAIL } = tap;
