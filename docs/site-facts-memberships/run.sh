#!/bin/bash
# Run from the repository's root, holding the real sites' lock:
#   flock -o /tmp/moodle-sites.lock bash scripts/moodle-sites.sh bash docs/site-facts-memberships/run.sh [--timings|--extras] [OUTDIR]
# (moodle-sites.sh appends the site folders). For each of the 4.5 and 5.0 sites: set-up (mf.php --setup),
# the measurements (measure.py, its log in OUTDIR/SITE.log), then the tear-down, which runs whatever happened.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
T=; S=
case "${1:-}" in --timings) T=--timings; shift ;; --extras) T=--extras; S=--small; shift ;; esac
OUT=/tmp/mf-raw
case "${1:-}" in /*) OUT=$1; shift ;; esac
mkdir -p "$OUT"
for d in "$1" "$2"; do
  name=$(basename "$d")
  state=/tmp/mf-state/$name
  mkdir -p "$state"; chown www-data "$state"; chmod 700 "$state"
  mfphp() { runuser -u www-data -- php "$HERE/mf.php" --moodle="$d/moodle" --state="$state" "$@"; }
  trap 'mfphp --teardown' EXIT
  mfphp --setup $S || { echo "setup failed on $name"; mfphp --teardown; trap - EXIT; continue; }
  python3 "$HERE/measure.py" "$d" "$state" "$OUT/$name.log" $T
  echo "measure $name rc=$?"
  mfphp --teardown; trap - EXIT
done
