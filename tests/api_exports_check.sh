#!/bin/bash
# The dynamic symbols a library defines, compared with the expected list: any extra or
# missing name fails. Class members are compared without their argument lists.
# usage: api_exports_check.sh LIBRARY EXPECTED_LIST
set -euo pipefail
lib=$1
expected=$2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
nm -D --defined-only -C "$lib" | cut -d' ' -f3- | sed -e 's/@.*//' -e 's/(.*//' | sort -u >"$actual"
if ! [ -s "$actual" ]; then
  echo "no dynamic symbols read from $lib" >&2
  exit 1
fi
diff -u "$expected" "$actual"
