#!/bin/sh
# Holds the program's floors to their order: a file includes headers of its own floor or of floors
# below it, never above. A floor that has no folder yet is passed over. Also held here: only the
# wiring includes the concrete HTTP engine, and no floor below the command line spells a flag or an
# environment variable. Prints each offending line.
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

# The floors, lowest first: a folder (its own files, not its subfolders') or a file, and its rank.
floors='util 1
site/http 2
site 3
bulk 4
cli 5
moodle.cpp 6'

# The floor's rank of a path of the project; 0 for a path of no floor.
rank() {
  key=$(dirname "$1")
  [ "$key" = . ] && key=$1
  echo "$floors" | awk -v key="$key" '$1 == key { print $2; found = 1 } END { if (!found) print 0 }'
}

# The floors that include the concrete engine (Fetcher); the floors below see only Transport.
engine='site/http/fetch.h'
lowestWithEngine=5

# Every source of a floor; a floor without a folder yet has none.
sourcesOf() {
  for folder in "$@"; do
    [ -e "$folder" ] && find "$folder" -name '*.h' -o -name '*.cpp'
  done | sort
}

sources=$(sourcesOf util site bulk cli moodle.cpp)
bad=''
for file in $sources; do
  own=$(rank "$file")
  includes=$(grep -nE '^#include "' "$file" | sed -E 's/^([0-9]+):#include "([^"]*)".*/\1 \2/')
  [ -n "$includes" ] || continue
  while read -r line header; do
    theirs=$(rank "$header")
    if [ "$theirs" -eq 0 ]; then
      bad="$bad$file:$line: includes $header, of no floor in the table
"
    elif [ "$theirs" -gt "$own" ]; then
      bad="$bad$file:$line: includes $header, of a floor above it
"
    elif [ "$header" = "$engine" ] && [ "$own" -lt "$lowestWithEngine" ] && [ "$file" != "site/http/fetch.cpp" ]; then
      bad="$bad$file:$line: includes the concrete engine $header, which only the wiring may
"
    fi
  done <<EOF
$includes
EOF
done

# Flags and environment variables in the texts of the floors below the command line: those floors
# give a typed fault, and the command line words it.
words=$(sourcesOf util site bulk | xargs grep -nE '"([^"\\]|\\.)*(--[a-z]|MOODLE_[A-Z]|SSL_CERT_[A-Z])' /dev/null)
if [ -n "$words" ]; then
  bad="$bad$(echo "$words" | sed 's/$/  (a command-line word below cli\/)/')
"
fi

if [ -n "$bad" ]; then
  echo "against the floors' rules:"
  printf '%s' "$bad"
  exit 1
fi
echo "layers: every include points downward"
