# Sourced by the shell tests, after they have taken their arguments: the script's cases,
# a scratch folder that goes however the script ends, a world for the stand-in, and die.
#
# Every script dispatches on its first argument with one `case $case in`, each case a
# label alone on its line; `sh SCRIPT --list` prints those labels, so the build takes
# the cases from the script itself.
if [ "${1-}" = --list ]; then
	awk '/^case \$case in$/ { on = 1; next }
		on && /^esac$/ { exit }
		on && /^[a-z0-9_]+\)$/ { sub(/\)$/, ""); print }' "$0"
	exit 0
fi
case=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
cd "$work" || exit 1
unset VALDRUN_SIM_WORLD VALDRUN_SIM_JOURNAL

# Files of the scratch folder that die shows, each line behind its file's name.
show=

die() {
	echo "FAIL: $*" >&2
	for f in $show; do
		[ -f "$f" ] && sed "s/^/  $f: /" "$f" >&2
	done
	exit 1
}

# The stand-in's world for what the script starts from here on.
world() {
	printf '%s\n' "$1" >world.json
	export VALDRUN_SIM_WORLD="$work/world.json"
}
