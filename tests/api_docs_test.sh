#!/usr/bin/env bash
# The API documentation: doxygen over the public headers gives no warning (an undocumented
# function, parameter or return value, a broken reference), and the pages list every status code
# and port error with the text of the headers' lists.
# Usage: api_docs_test.sh DOXYGEN DOXYFILE HEADER...   (exit 77: no doxygen, skipped)
set -euo pipefail
doxygen=$1 doxyfile=$2
shift 2
if [ -z "$doxygen" ] || ! [ -x "$doxygen" ]; then
  echo "doxygen not found: skipped"
  exit 77
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/zor-api-docs.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The build's configuration, its output into a folder of its own and its warnings to standard error.
if ! warnings=$( { cat "$doxyfile"; printf '%s\n' "OUTPUT_DIRECTORY = $out" "WARN_LOGFILE ="; } |
                 "$doxygen" - 2>&1 >/dev/null); then
  echo "doxygen failed:"
  echo "$warnings"
  exit 1
fi
if [ -n "$warnings" ]; then
  echo "doxygen warnings:"
  echo "$warnings"
  exit 1
fi

# Every page's text without tags, entities as characters, spaces folded: "NAME CODE: TEXT".
text=$(cat "$out"/html/*.html | sed -e 's/<[^>]*>/ /g' -e 's/&#160;/ /g' -e 's/&quot;/"/g' \
         -e 's/&amp;/\&/g' | tr -s ' \n\t' ' ' | sed 's/ *: */: /g')
entries=$(sed -n 's/^ *X(\([A-Z0-9_]*\), *\(-\{0,1\}[0-9]*\), *\(.*\)) *\\\{0,1\}$/\1 \2: \3/p' "$@")
[ -n "$entries" ] || { echo "no status list found in: $*"; exit 1; }
missing=0
while IFS= read -r entry; do
  grep -qF -- "$entry" <<<"$text" || { echo "not in the documentation: $entry"; missing=1; }
done <<<"$entries"
[ "$missing" -eq 0 ] && echo "$(wc -l <<<"$entries") codes documented with their texts"
exit "$missing"
