#!/bin/sh
# The habits CI holds the sources to: clang-format's layout, and a clang-tidy pass with the checks
# of .clang-tidy (the one list of them) over the program's sources, with the flags of the build in
# BUILD (its compile_commands.json). Fails on any difference or finding.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-test}
cd "$root"
sources=$(git ls-files '*.cpp' '*.h')
clang-format-16 --dry-run -Werror $sources
program=$(git ls-files 'moodle.cpp' 'cli/*.cpp' 'bulk/*.cpp' 'site/*.cpp' 'util/*.cpp')
# libstdc++ 12 hides <expected> from clang 16, which implements all it needs but reports an older
# __cpp_concepts; the build's -std=c++23 is c++2b to it. One file a process, all cores at once; the
# header filter keeps findings to the project's own headers.
echo "$program" | xargs -P "$(nproc)" -n 1 clang-tidy-16 -quiet -p "$build" --config-file="$root/.clang-tidy" \
  --header-filter="^$root/(cli|bulk|site|util)/" --extra-arg=-std=c++2b \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
  >/dev/null
echo "lint: clang-format and clang-tidy clean"
