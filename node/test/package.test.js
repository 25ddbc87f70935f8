// What the package is: the helper's version, exactly the files a host needs, no runtime
// dependencies, and one library whether it is required or imported.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
const tool = process.env.VALDRUN_TAP || path.join(root, '..', 'build', 'valdrun-tap');
const npm = process.env.NPM || 'npm';

test('the version is the helper\'s, as it says and as the build gives it', () => {
	assert.strictEqual(execFileSync(tool, ['--version'], { encoding: 'utf8' }), `valdrun-tap ${pkg.version}\n`);
	const cmake = fs.readFileSync(path.join(root, '..', 'CMakeLists.txt'), 'utf8');
	assert.strictEqual(/^project\(valdrun-tap VERSION ([0-9.]+) /m.exec(cmake)[1], pkg.version);
});

test('npm pack ships the library, its declarations, the README and package.json, and nothing else', () => {
	const [packed] = JSON.parse(execFileSync(npm, ['pack', '--dry-run', '--json'], { cwd: root, encoding: 'utf8' }));
	assert.strictEqual(packed.name, 'valdrun-tap');
	assert.strictEqual(packed.version, pkg.version);
	assert.deepStrictEqual(packed.files.map((f) => f.path).sort(), [
		'README.md', 'package.json', 'valdrun-tap.d.mts', 'valdrun-tap.d.ts', 'valdrun-tap.js', 'valdrun-tap.mjs',
	]);
});

test('no runtime dependencies, Node 18 or later, and every file the manifest names is shipped', () => {
	for (const k of ['dependencies', 'optionalDependencies', 'peerDependencies', 'bundleDependencies'])
		assert.strictEqual(pkg[k], undefined, k);
	assert.deepStrictEqual(pkg.engines, { node: '>=18' });
	assert.strictEqual(pkg.private, undefined);
	const named = [pkg.main, pkg.types];
	for (const c of Object.values(pkg.exports['.']))
		named.push(c.types, c.default);
	for (const f of named)
		assert.ok(pkg.files.includes(f.replace(/^\.\//, '')) && fs.existsSync(path.join(root, f)), f);
});

test('require and import give the same library', async () => {
	const cjs = require('valdrun-tap');
	const esm = await import('valdrun-tap');
	assert.deepStrictEqual(Object.keys(cjs).sort(), ['TEMPFAIL', 'start']);
	assert.deepStrictEqual(Object.keys(esm).sort(), ['TEMPFAIL', 'start']);
	assert.strictEqual(esm.start, cjs.start);
	assert.strictEqual(esm.TEMPFAIL, 75);
	assert.strictEqual(cjs.start, require(path.join(root, pkg.main)).start);
});
