#!/bin/sh
# Installs the build into a temporary prefix and checks what lands where: the two programs
# in bin/, their manual pages in share/man/man1/, and nothing else. On Linux the installed
# recorder must then find the installed tool beside itself and record with it.
# usage: layout.sh CMAKE BUILDDIR SOURCEDIR
cmake=$1
build=$2
src=$3
tmp=$(mktemp -d) || exit 1
manifest=$build/install_manifest.txt
# cmake --install rewrites the build's manifest; a user's own install keeps its record.
if [ -f "$manifest" ]; then
	cp "$manifest" "$tmp/manifest"
	trap 'mv "$tmp/manifest" "$manifest"; rm -rf "$tmp"' EXIT
else
	trap 'rm -f "$manifest"; rm -rf "$tmp"' EXIT
fi
st=0
bad() {
	echo "layout: $*" >&2
	st=1
}

"$cmake" --install "$build" --prefix "$tmp/p" >"$tmp/log" 2>&1 || {
	cat "$tmp/log"
	echo "layout: cmake --install failed" >&2
	exit 1
}

want='bin/valdrun-record
bin/valdrun-tap
share/man/man1/valdrun-record.1
share/man/man1/valdrun-tap.1'
got=$(cd "$tmp/p" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || bad "installed files are
$got
instead of
$want"

for p in valdrun-tap valdrun-record; do
	[ -x "$tmp/p/bin/$p" ] || bad "bin/$p is not executable"
	cmp -s "$build/$p" "$tmp/p/bin/$p" || bad "bin/$p is not the program that was built"
done
cmp -s "$src/lifecycle/valdrun-tap.1" "$tmp/p/share/man/man1/valdrun-tap.1" ||
	bad "share/man/man1/valdrun-tap.1 is not lifecycle/valdrun-tap.1"
cmp -s "$src/record/valdrun-record.1" "$tmp/p/share/man/man1/valdrun-record.1" ||
	bad "share/man/man1/valdrun-record.1 is not record/valdrun-record.1"

# A Mac has a real sound server and no stand-in world: the recorder is not run there.
if [ "$st" -eq 0 ] && [ "$(uname)" != Darwin ]; then
	unset VALDRUN_SIM_WORLD VALDRUN_SIM_JOURNAL
	# Started from elsewhere, with no tool on the PATH: only the one beside it can be found.
	(cd "$tmp" && PATH=/usr/bin:/bin "$tmp/p/bin/valdrun-record" --seconds 0.2 -q -o rec.wav) \
		>"$tmp/log" 2>&1 || { cat "$tmp/log"; bad "the installed valdrun-record did not record"; }
	[ -s "$tmp/rec.wav" ] || bad "the installed valdrun-record wrote no file"
	rm "$tmp/p/bin/valdrun-tap"
	if (cd "$tmp" && PATH=/usr/bin:/bin "$tmp/p/bin/valdrun-record" --seconds 0.2 -q -o gone.wav) \
		>"$tmp/log" 2>&1; then
		bad "valdrun-record recorded without the valdrun-tap beside it"
	fi
fi
exit $st
