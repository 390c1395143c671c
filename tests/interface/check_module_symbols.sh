#!/bin/sh
# The module's undefined dynamic symbols, checked the way the PBX's loader will meet them:
# it opens the module with RTLD_NOW, so every symbol must be found at once, in the PBX (the
# program) or in a library the module itself links. A PBX call referenced under its C++ name
# (_Z...ast_...) is never found: the PBX exports C names only. A GNU-unique symbol is refused
# too: a module holding one cannot be unmapped.
#
#   check_module_symbols.sh NM MODULE HOST LIBDIR...
#
# NM is the nm of the module's target (the cross nm for the gateway), HOST the program whose
# exported symbols stand for the PBX's, LIBDIR the folders the module's NEEDED libraries are
# looked up in. Exit 0 when every symbol is accounted for, 1 with the list of the others.
set -eu
nm_tool=$1
module=$2
host=$3
shift 3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "U name@VERSION" and "w name": strong undefined symbols must be found, weak ones may not be.
"$nm_tool" -D --undefined-only "$module" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u >"$work/undefined"

status=0
mangled=$(grep -E '^_Z.*ast_' "$work/undefined" || true)
if [ -n "$mangled" ]; then
	echo "PBX calls referenced under C++ names (the PBX headers were read outside extern \"C\"):"
	echo "$mangled" | sed 's/^/  /'
	status=1
fi

# A GNU-unique symbol keeps the loader's dlclose from unmapping the module: the next load would
# run on the old static state.
unique=$("$nm_tool" -D --defined-only "$module" | awk '$2 == "u" { print $3 }')
if [ -n "$unique" ]; then
	echo "GNU-unique symbols (the module could never be unmapped; build it with -fno-gnu-unique):"
	echo "$unique" | sed 's/^/  /'
	status=1
fi

# What the host and the module's own libraries define.
defined() { "$nm_tool" -D --defined-only "$1" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }'; }
defined "$host" >"$work/provided"
# readelf reads the dynamic section of an ELF file of any machine.
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
for lib in $needed; do
	found=
	for dir in "$@"; do
		if [ -e "$dir/$lib" ]; then
			found="$dir/$lib"
			break
		fi
	done
	if [ -z "$found" ]; then
		echo "library $lib of the module not found in: $*"
		status=1
		continue
	fi
	defined "$found" >>"$work/provided"
done
sort -u "$work/provided" -o "$work/provided"

missing=$(comm -23 "$work/undefined" "$work/provided")
if [ -n "$missing" ]; then
	echo "undefined symbols that neither the host nor a library of the module provides:"
	echo "$missing" | sed 's/^/  /'
	status=1
fi
if [ "$status" -eq 0 ]; then
	echo "$(wc -l <"$work/undefined") undefined symbols of $(basename "$module"), all provided"
fi
exit "$status"
