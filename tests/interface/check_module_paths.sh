#!/bin/sh
# The module's log lines name their source file as the compiler saw it (the PBX prints it as
# it stands): the path in the project, never the folder of the machine that built it.
#
#   check_module_paths.sh MODULE SOURCE_DIR
#
# Exit 0 when no constant text of the module holds SOURCE_DIR, 1 with the texts that do.
set -eu
module=$1
source_dir=$2
# readelf reads the constant data of an ELF file of any machine.
found=$(readelf -p .rodata "$module" | grep -F "$source_dir/" || true)
if [ -n "$found" ]; then
	echo "texts of $(basename "$module") that name the build machine's source folder $source_dir:"
	echo "$found" | head -10 | sed 's/^/  /'
	exit 1
fi
files=$(readelf -p .rodata "$module" | grep -c 'app_dwlbroker/[a-z_]*/[a-z_]*\.cpp' || true)
if [ "$files" -eq 0 ]; then
	echo "no source file names of the form app_dwlbroker/FOLDER/FILE.cpp in $(basename "$module")"
	exit 1
fi
echo "$files source file names in $(basename "$module"), each relative to the project"
