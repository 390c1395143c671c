#!/usr/bin/env bash
# The sample configuration against the configuration reader: every key the reader takes from
# section [cloud] appears in the sample once, as "key = value" or as ";key = default", and the
# sample names no key the reader ignores.
#
#   check_sample_keys.sh SAMPLE MODULE_SOURCE_DIR
#
# The reader is the source file that defines _dwlBrokerLoadConfig; its keys are the names it
# compares with strcasecmp(key, "NAME").
set -euo pipefail

sample=$1
src=$2

reader=$(grep -rlE '^int _dwlBrokerLoadConfig\(\)' --include='*.cpp' "$src" || true)
if [ "$(printf '%s\n' "$reader" | grep -c .)" -ne 1 ]; then
  echo "sample_config_keys: expected one source file defining _dwlBrokerLoadConfig under $src, found: ${reader:-none}" >&2
  exit 1
fi
reader_keys=$(grep -oE 'strcasecmp\(key, "[A-Za-z_]+"\)' "$reader" | sed -E 's/.*"(.*)".*/\1/' | tr 'A-Z' 'a-z' | sort)
if [ -z "$reader_keys" ]; then
  echo "sample_config_keys: no key found in $reader" >&2
  exit 1
fi

# Key lines of section [cloud]: "key = ..." or ";key = ..." (comments of prose start with "; ").
sample_keys=$(awk '
  /^\[/ { section = $0; next }
  section == "[cloud]" && /^;?[A-Za-z_]+[ \t]*=/ {
    line = $0; sub(/^;/, "", line); sub(/[ \t]*=.*/, "", line); print tolower(line)
  }' "$sample" | sort)

failed=0
repeated=$(printf '%s\n' "$sample_keys" | uniq -d)
if [ -n "$repeated" ]; then
  echo "sample_config_keys: keys named more than once in $sample: $repeated" >&2
  failed=1
fi
missing=$(comm -23 <(printf '%s\n' "$reader_keys" | uniq) <(printf '%s\n' "$sample_keys" | uniq))
unknown=$(comm -13 <(printf '%s\n' "$reader_keys" | uniq) <(printf '%s\n' "$sample_keys" | uniq))
if [ -n "$missing" ]; then
  echo "sample_config_keys: keys the reader takes but the sample does not name: $(echo $missing)" >&2
  failed=1
fi
if [ -n "$unknown" ]; then
  echo "sample_config_keys: keys in the sample that the reader ignores: $(echo $unknown)" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "sample_config_keys: $(echo $reader_keys | wc -w) keys, the same in $(basename "$reader") and $(basename "$sample")"
exit "$failed"
