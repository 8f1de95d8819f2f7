#!/bin/bash
# Everything in one hold of the real sites' lock, from the repository's root:
#   flock -o /tmp/moodle-sites.lock bash scripts/moodle-sites.sh bash docs/site-facts-memberships/all.sh OUTDIR [--extras]
# the sites before, the measurements (run.sh; with the timings, or the extra probes), the admin pages
# (webui.py, then webui-cleanup.php), the sites after.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$1; shift
MODE=--timings
[ "${1:-}" = --extras ] && { MODE=--extras; shift; }
mkdir -p "$OUT"
bash "$HERE/inspect.sh" "$1" "$2" >"$OUT/inspect-before.txt" 2>&1
bash "$HERE/run.sh" $MODE "$OUT" "$1" "$2" >"$OUT/run.txt" 2>&1
since=$(date +%s)
for d in "$1" "$2"; do
  python3 "$HERE/webui.py" "$d" "$OUT/webui.txt" >>"$OUT/run.txt" 2>&1
  runuser -u www-data -- php "$HERE/webui-cleanup.php" --moodle="$d/moodle" --since="$since" --firstvisit >>"$OUT/run.txt" 2>&1
done
bash "$HERE/inspect.sh" "$1" "$2" >"$OUT/inspect-after.txt" 2>&1
