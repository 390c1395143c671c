#!/usr/bin/env bash
# Peak resident memory of the host with the module while 50 pictures of 1 MB are uploaded to
# the QUV service emulator, beside the same course with an empty image store.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exec node "$here/tests/bench/picture_upload_rss.mjs" "$@"
