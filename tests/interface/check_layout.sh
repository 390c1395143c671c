#!/bin/sh
# The module's folders read from the top down: every include between two folders of
# app_dwlbroker/ runs downward in the README's table "The module's folders, from
# the top down", except the includes listed below that table, each with its reason.
#
#   check_layout.sh SOURCE_DIR
set -u
src=$1
readme=$src/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The table's folders in order, one per line.
awk '/^### The module.s folders, from the top down/ { on = 1; next }
     on && /^\| `[a-z_]+\/` \|/ { name = $2; gsub(/[`\/]/, "", name); print name; next }
     on && /^$/ && seen { exit }
     on && /^\|/ { seen = 1 }' "$readme" >"$work/order"
# The allowed upward includes: "FILE HEADER" per line.
awk '/^### The module.s folders, from the top down/ { on = 1; next }
     on && /^#/ { exit }
     on && /^- `[^`]+` → `[^`]+`/ { split($0, p, "`"); print p[2], p[4] }' "$readme" >"$work/allowed"
if [ ! -s "$work/order" ]; then
	echo "check_layout: no folder table in $readme" >&2
	exit 1
fi

rank() { grep -n -x "$1" "$work/order" | cut -d: -f1; }

status=0
cd "$src/app_dwlbroker" || exit 1
for dir in */; do
	dir=${dir%/}
	[ -n "$(rank "$dir")" ] || { echo "folder app_dwlbroker/$dir is missing from the README's table"; status=1; }
done
find . -name '*.cpp' -o -name '*.h' | sort | while read -r file; do
	rel=${file#./}
	from=${rel%%/*}
	sed -n 's/^#include "\(\.\.\/\)\{0,1\}\([a-z_]*\)\/\([^"]*\)".*/\2 \2\/\3/p' "$file" | while read -r to header; do
		[ "$to" = "$from" ] && continue
		rf=$(rank "$from"); rt=$(rank "$to")
		[ -n "$rt" ] || continue
		if [ "$rt" -lt "$rf" ] && ! grep -q -x "$rel $header" "$work/allowed"; then
			echo "upward include: $rel -> $header ($to is above $from in the README's table)"
			echo fail >"$work/failed"
		fi
	done
done
[ -f "$work/failed" ] && status=1
[ $status -eq 0 ] && echo "layout: every include between folders runs downward, $(wc -l <"$work/allowed") named exceptions"
exit $status
