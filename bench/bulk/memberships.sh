#!/usr/bin/env bash
# Accounts with their memberships on a real Moodle site: N accounts (default 2,000), each enrolled as
# a student in one of COURSES courses (default 10), in that course's group and in a cohort, put on the
# site by its own importer (uploaduser.php, as the site's administrator runs it) and by this program
# (--accounts --jobs 16), each with and without the memberships; one run each, on an emptied site.
# For each: wall time, accounts per second, the site's PHP CPU per account (the php-fpm pool's
# workers, or the importer's own process) and its database's, the exit status, and the memberships
# the site then holds (mdl_user_enrolments, mdl_role_assignments, mdl_groups_members,
# mdl_cohort_members of the run's accounts). A program that does not take the membership columns yet
# (its --check refuses the file) gets a row saying so instead.
#
# Run as bench/bulk/run.sh is, with MEMBERSHIPS=1 (MEMBERSHIPS=1 make bench-bulk), or directly with the
# site's folder as its argument. The courses, groups and cohorts come from memberships-fixture.php
# (through the site's CLI) and go at the end. MOODLE the program (default build/moodle).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:?usage: memberships.sh SITE_FOLDER}
# shellcheck disable=SC1091
. "$dir/site.env"
site=https://127.0.0.1:$HTTPS_PORT/
pool=$SITE_NAME
db=$DB
ca=${CA:-$TLS_DIR/ca.pem}
if [ "${MOODLE_BENCH_TRUST:-}" != private ]; then
  MOODLE_BENCH_TRUST=private exec "$root/scripts/moodle-sites/private-trust.sh" "$ca" "$0" "$@"
fi
n=${N:-2000}
courses=${COURSES:-10}
moodle=${MOODLE:-$root/build/moodle}
work=$(mktemp -d)
fixture=$dir/memberships-fixture.php
install -m 644 "$root/bench/bulk/memberships-fixture.php" "$fixture"
php_site() { su -s /bin/sh www-data -c "php $*"; }
trap 'php_site "$fixture --moodle=$dir/moodle --teardown" >/dev/null 2>&1 || true;
      php_site "$dir/delete-test-users.php --bare --prefix=bench" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)
pool_cpu() {
  local total=0 pid
  for pid in $(pgrep -f "php-fpm: pool $pool\$" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
db_cpu() {
  local total=0 pid
  for pid in $(pgrep -u postgres -x postgres || true); do
    total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
live_accounts() {
  su postgres -c "psql -At -d $db -c \"select count(*) from mdl_user where deleted = 0 and username like 'bench%'\""
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
# The accounts' memberships first (their rows go directly then), then the accounts as bare rows.
empty_site() {
  php_site "$fixture --moodle=$dir/moodle --clear" >/dev/null
  php_site "$dir/delete-test-users.php --bare --prefix=bench" >/dev/null
}

student=$(php_site "$fixture --moodle=$dir/moodle --setup=$courses" | tail -n 1)
chmod 755 "$work"
python3 "$root/bench/bulk/make-csv.py" "$n" bench > "$work/plain.csv"
python3 "$root/bench/bulk/make-csv.py" "$n" bench --memberships "$courses" > "$work/members.csv"
chmod 644 "$work"/*.csv
export MOODLE_SITE=$site
MOODLE_TOKEN=$(cat "$dir/token")
export MOODLE_TOKEN
roles=(--role "student=$student" --default-role student)

echo "Accounts and memberships: $n accounts, $courses courses; load average (1, 5, 15 min) $(load) before"
echo
echo "| who | file | wall s | accounts/s | site PHP CPU ms/account | database CPU ms/account | exit | accounts | enrolments | course roles | group members | cohort members |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
# One run: WHO (program or importer) on FILE (plain or members).
one_run() {
  local who=$1 file=$2 status=0 start end before after db0 db1 php
  empty_site
  if [ "$who" = program ] && [ "$file" = members ] &&
     ! "$moodle" --accounts "$work/members.csv" --check "${roles[@]}" >/dev/null 2>"$work/check.err"; then
    echo "| program | members | - | - | - | - | - | - | - | - | - | - |"
    echo
    echo "(the program does not take the membership columns yet: $(head -n 1 "$work/check.err"))"
    echo
    return
  fi
  db0=$(db_cpu)
  if [ "$who" = program ]; then
    local extra=()
    [ "$file" = members ] && extra=("${roles[@]}")
    rm -f "$work/run.journal"
    before=$(pool_cpu)
    start=$(date +%s.%N)
    "$moodle" --accounts "$work/$file.csv" --jobs 16 --journal "$work/run.journal" "${extra[@]}" \
      >"$work/out" 2>"$work/err" || status=$?
    end=$(date +%s.%N)
    after=$(pool_cpu)
    php=$(echo "($after - $before) / $ticks" | bc -l)
  else
    start=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$work/time" su -s /bin/sh www-data -c \
      "php $dir/moodle/admin/tool/uploaduser/cli/uploaduser.php --file=$work/$file.csv --uupasswordnew=0 --uuforcepasswordchange=0" \
      >"$work/out" 2>&1 || status=$?
    end=$(date +%s.%N)
    php=$(tail -n 1 "$work/time" | awk '{print $1 + $2}')
  fi
  db1=$(db_cpu)
  local made held
  made=$(live_accounts)
  held=$(php_site "$fixture --moodle=$dir/moodle --count")
  # shellcheck disable=SC2086
  awk -v who="$who" -v f="$file" -v s="$start" -v e="$end" -v p="$php" -v d="$(echo "($db1 - $db0) / $ticks" | bc -l)" \
      -v st="$status" -v n="$n" -v m="$made" -v h="$held" 'BEGIN {
    split(h, c, " "); w = e - s
    printf "| %s | %s | %.1f | %.0f | %.1f | %.1f | %s | %d | %d | %d | %d | %d |\n", who, f, w, n / w, 1000 * p / n,
      1000 * d / n, st, m, c[1], c[2], c[3], c[4] }'
  if [ "$status" != 0 ]; then
    echo
    echo "(exit $status: $(tail -n 2 "$work/err" 2>/dev/null || tail -n 2 "$work/out"))"
    echo
  fi
}
# The site's caches are cold after scripts/moodle-sites.sh set it up: one small untimed run of each.
python3 "$root/bench/bulk/make-csv.py" 50 benchwarm --memberships "$courses" > "$work/warm.csv"
chmod 644 "$work/warm.csv"
php_site "$dir/moodle/admin/tool/uploaduser/cli/uploaduser.php --file=$work/warm.csv --uupasswordnew=0 --uuforcepasswordchange=0" \
  >/dev/null 2>&1 || true
"$moodle" --accounts "$work/plain.csv" --check >/dev/null 2>&1
for run in "importer plain" "importer members" "program plain" "program members"; do
  # shellcheck disable=SC2086
  one_run $run
done
echo
echo "load average (1, 5, 15 min) $(load) after"
