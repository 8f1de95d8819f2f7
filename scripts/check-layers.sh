#!/bin/sh
# Fails when a layer includes a header of a layer above it: site/http/ may include only site/http/,
# site/ nothing from cli/. Prints each offending line.
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2
bad=$(grep -nE '^#include "' site/http/*.h site/http/*.cpp | grep -vE '#include "site/http/')
bad="$bad$(grep -nE '^#include "cli/' site/*.h site/*.cpp site/http/*.h site/http/*.cpp)"
if [ -n "$bad" ]; then
  echo "includes against the layers' direction:"
  echo "$bad"
  exit 1
fi
echo "layers: every include points downward"
