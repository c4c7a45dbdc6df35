#!/bin/sh
# Code, comments and tests name no design document they were written from, nor its sections or
# files. Run by CTest (label unit) as: sh scripts/check_source_words.sh SOURCE_DIR. Prints what it
# finds as file:line:text and fails when there is any.
root="${1:-.}"
# Bracketed letters keep this file from matching itself.
words='\b[Tt]he P[a]rts?\b|\bP[a]rts? [0-9]+|pi[e]ce-0[0-9]|\b[Tt]he s[p]ec\b'
found=$(cd "$root" && grep -rnE "$words" \
  --include='*.cpp' --include='*.h' --include='*.ts' --include='*.vue' --include='*.mjs' --include='*.sh' \
  --include='*.cmake' --include='CMakeLists.txt' src sim tests bench fuzz frontend/src 2>/dev/null)
if [ -n "$found" ]; then
  echo "Code that names its design documents:"
  echo "$found"
  exit 1
fi
echo "No code names its design documents."
