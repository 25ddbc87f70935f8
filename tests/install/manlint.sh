#!/bin/sh
# Fails on every mandoc message of level warning or worse in the pages given: a page that
# mandoc has to guess at renders differently from one man to the next.
# usage: manlint.sh MANDOC PAGE...
mandoc=$1
shift
st=0
for page; do
	out=$("$mandoc" -Tlint -Wwarning "$page" 2>&1)
	if [ $? -ne 0 ] || [ -n "$out" ]; then
		echo "$out"
		echo "manlint: $page does not pass mandoc -Tlint" >&2
		st=1
	fi
	# It must also render: a page that comes out empty helps nobody.
	if [ "$("$mandoc" -Tutf8 "$page" 2>/dev/null | wc -l)" -lt 20 ]; then
		echo "manlint: $page renders to almost nothing" >&2
		st=1
	fi
done
exit $st
