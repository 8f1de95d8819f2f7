#!/usr/bin/env bash
# Many accounts on a real Moodle site, in two parts (with MEMBERSHIPS=1, memberships.sh instead).
#
# The three files: this program's --accounts --jobs 16 and the site's own importer (uploaduser.php,
# "add new only, skip existing") on three files of N rows (default 2,000): (a) N new accounts; (b) the
# same with 1 % of the rows refused by the site alone (an uninstalled lang, a weak password, an unknown
# sign-in method, spread through the file; the program's check passes them); (c) the clean file with
# 10 % of its accounts put on the site first (untimed, by the program), same user name and e-mail
# address, under the default --existing skip. ROUNDS rounds (default 3), each running the six in a
# rotated order, the site's accounts deleted before each run; medians. For each: wall time, the file's
# rows per second of wall time, the site's PHP CPU time per row of the file (its php-fpm pool's
# workers, or the importer's own process) and of its database (PostgreSQL's processes), the exit status, the counts of the program's summary
# (created / exists / refused / unknown) or of the importer's, and the web-service calls the site ran
# (from its standard log, by function: creates and lookups); then the ratios (b)/(a), (c)/(a) and each
# of the program's figures over the importer's on the same file.
#
# Today's five ways: the clean file put on the site by this program's --accounts (its defaults, then
# --jobs 16), by the per-run loop (one run of moodle per account, 4 and then 16 at a time) and by the
# importer, with the same figures and the client's CPU time per account; then the peak memory of
# --check on a 1,000,000-row CSV and of a 100,000-row run against the stand-in. FILES_ONLY=1 skips
# this part (the three files take a few minutes; the per-run loop alone takes more).
#
# Prints Markdown tables, with the load average of the machine before and after each part.
#
# The site: its folder as the first argument (as scripts/moodle-sites.sh passes the 4.5 site's: its
# site.env names the port, the php-fpm pool and the database), or SITE_DIR with SITE, POOL and DB in
# the environment. The folder holds `token`, `moodle/` and delete-test-users.php. N accounts (default
# 2000); MOODLE the program (default build/moodle); CA the site's CA certificate (default the TLS_DIR's
# ca.pem that site.env names).
#
# The runs trust the site as an operator's machine does, through the system store that the program
# reads by default: the script runs in a mount namespace of its own whose store is a copy of the
# machine's with the site's CA added (scripts/moodle-sites/private-trust.sh); the machine's is untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# MEMBERSHIPS=1: accounts with enrolments, groups and cohorts instead (memberships.sh).
if [ "${MEMBERSHIPS:-0}" = 1 ]; then
  exec "$root/bench/bulk/memberships.sh" "${1:?usage: MEMBERSHIPS=1 run.sh SITE_FOLDER}"
fi
dir=${SITE_DIR:-${1:?usage: run.sh SITE_FOLDER, or SITE_DIR SITE POOL DB in the environment}}
if [ -z "${SITE_DIR:-}" ]; then
  # shellcheck disable=SC1091
  . "$dir/site.env"
  site=https://127.0.0.1:$HTTPS_PORT/
  pool=$SITE_NAME
  db=$DB
  ca=${CA:-$TLS_DIR/ca.pem}
else
  site=$SITE pool=$POOL db=$DB ca=${CA:?CA names the site CA certificate}
fi
if [ "${MOODLE_BENCH_TRUST:-}" != private ]; then
  MOODLE_BENCH_TRUST=private exec "$root/scripts/moodle-sites/private-trust.sh" "$ca" "$0" "$@"
fi
n=${N:-2000}
moodle=${MOODLE:-$root/build/moodle}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/bulk/make-csv.py" "$n" bench > "$work/accounts.csv"
ticks=$(getconf CLK_TCK)

# CPU seconds of the pool's workers so far, with those of workers that have ended (the master's).
pool_cpu() {
  local total=0 pid
  for pid in $(pgrep -f "php-fpm: pool $pool\$" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# CPU ticks of the database so far: its processes', with those of the ended ones their parent
# reaped (each request of the site has a backend of its own, which ends with it).
db_cpu() {
  local total=0 pid
  for pid in $(pgrep -u postgres -x postgres || true); do
    total=$((total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# The site's accounts deleted, and the contexts they leave removed as the site's cron would: left to
# pile up over many runs, they slow every later run.
empty_site() {
  su -s /bin/sh www-data -c "php $dir/delete-test-users.php --all" >/dev/null
  su -s /bin/sh www-data -c "php $dir/moodle/admin/cli/scheduled_task.php --execute='\\core\\task\\context_cleanup_task'" \
    >/dev/null
}
# Before each run of the three files: the same, or with EMPTY=bare the accounts' rows, contexts,
# preferences and profile data removed directly (delete-test-users.php --bare, for accounts that were
# only created, as these runs leave them), which takes a second or two where delete_user() takes
# about 45 s for 2,000 accounts and most of this part's time.
empty_files() {
  if [ "${EMPTY:-}" = bare ]; then
    su -s /bin/sh www-data -c "php $dir/delete-test-users.php --bare --prefix=bench" >/dev/null
  else
    empty_site
  fi
}
live_accounts() {
  su postgres -c "psql -At -d $db -c \"select count(*) from mdl_user where deleted = 0 and username like 'bench%'\""
}

# The id of the site's latest standard log entry: the web-service calls a run makes are the entries
# after it (one "function called" event per call, naming the function).
last_log_id() {
  su postgres -c "psql -At -d $db -c \"select coalesce(max(id), 0) from mdl_logstore_standard_log\""
}
# The calls the site ran since log entry $1: "creates lookups others".
ws_calls() {
  su postgres -c "psql -At -F ' ' -d $db -c \"select
      count(*) filter (where other like '%core_user_create_users%'),
      count(*) filter (where other like '%core_user_get_users_by_field%'),
      count(*) filter (where other not like '%core_user_create_users%' and other not like '%core_user_get_users_by_field%')
    from mdl_logstore_standard_log where id > $1 and eventname like '%webservice_function_called'\""
}
# Requests in the site's access log so far (nginx writes a line per request as it ends): a count that
# needs no log store. ACCESS_LOG names it for another site; 0 when there is none.
access_log=${ACCESS_LOG:-/var/log/nginx/$pool-access.log}
access_lines() {
  if [ -r "$access_log" ]; then wc -l < "$access_log"; else echo 0; fi
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

export MOODLE_SITE=$site
MOODLE_TOKEN=$(cat "$dir/token")
export MOODLE_TOKEN

# The three files, the program with --jobs 16 against the importer. The importer reads them as
# www-data.
chmod 755 "$work"
python3 "$root/bench/bulk/make-csv.py" "$n" bench > "$work/a.csv"
python3 "$root/bench/bulk/make-csv.py" "$n" bench --site-refused $((n / 100)) > "$work/b.csv"
cp "$work/a.csv" "$work/c.csv"
python3 "$root/bench/bulk/make-csv.py" "$n" bench --only $((n / 10)) > "$work/held.csv"
chmod 644 "$work"/*.csv
for f in a b c; do
  "$moodle" --accounts "$work/$f.csv" --check >/dev/null 2>&1 || { echo "the check refuses file ($f)" >&2; exit 1; }
done
: > "$work/files.tsv"
# One timed run: WHO (program or importer) on FILE (a, b or c) in ROUND, on an emptied site (for c,
# with its held accounts put on it first, untimed); appends its figures to files.tsv.
files_run() {
  local who=$1 file=$2 round=$3
  empty_files
  if [ "$file" = c ]; then
    rm -f "$work/held.journal"
    if ! "$moodle" --accounts "$work/held.csv" --jobs 16 --journal "$work/held.journal" >/dev/null 2>"$work/held.err"; then
      echo "the accounts of file (c) could not be put on the site first: $(tail -n 1 "$work/held.err")" >&2
      exit 1
    fi
  fi
  local held logid lines loadavg before after start end status=0 php created exists refused unknown db0 db1
  held=$(live_accounts)
  logid=$(last_log_id)
  lines=$(access_lines)
  loadavg=$(load)
  local out=$work/out.$who.$file.$round
  if [ "$who" = program ]; then
    rm -f "$work/run.journal"
    db0=$(db_cpu)
    before=$(pool_cpu)
    start=$(date +%s.%N)
    "$moodle" --accounts "$work/$file.csv" --jobs 16 --journal "$work/run.journal" >"$out" 2>"$out.err" || status=$?
    end=$(date +%s.%N)
    after=$(pool_cpu)
    db1=$(db_cpu)
    php=$(echo "($after - $before) / $ticks" | bc -l)
    # summary: N accounts: C created, S skipped, E exists, R refused, U unknown, X not sent; ...
    read -r created exists refused unknown < <(sed -n 's/^summary: [0-9]* accounts: \([0-9]*\) created, [0-9]* skipped, \([0-9]*\) exists, \([0-9]*\) refused, \([0-9]*\) unknown.*/\1 \2 \3 \4/p' "$out.err")
  else
    db0=$(db_cpu)
    start=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$work/time" su -s /bin/sh www-data -c \
      "php $dir/moodle/admin/tool/uploaduser/cli/uploaduser.php --file=$work/$file.csv --uupasswordnew=0 --uuforcepasswordchange=0" \
      >"$out" 2>&1 || status=$?
    end=$(date +%s.%N)
    db1=$(db_cpu)
    php=$(tail -n 1 "$work/time" | awk '{print $1 + $2}')
    # The importer's own tally, its lines "Users created: N", "Users skipped: N", "Errors: N".
    created=$(( $(live_accounts) - held ))
    exists=$(sed -n 's/^ *Users skipped: *\([0-9]*\).*/\1/p' "$out" | tail -n 1)
    refused=$(sed -n 's/^ *Errors: *\([0-9]*\).*/\1/p' "$out" | tail -n 1)
    unknown=-
  fi
  local calls requests
  calls=$(ws_calls "$logid")
  requests=$(( $(access_lines) - lines ))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$who" "$file" \
    "$(echo "$end - $start" | bc -l)" "$php" "$status" "${created:--}" "${exists:-0}" "${refused:-0}" "${unknown:--}" \
    "$(echo "$calls" | tr ' ' '\t')" "$requests" "$loadavg" "$(echo "($db1 - $db0) / $ticks" | bc -l)" >> "$work/files.tsv"
}
rounds=${ROUNDS:-3}
runs=("program a" "importer a" "program b" "importer b" "program c" "importer c")
# The site's caches are cold after scripts/moodle-sites.sh set it up: the held accounts put on the
# site once by each, untimed, so that the first timed run does not pay for warming them.
rm -f "$work/held.journal"
"$moodle" --accounts "$work/held.csv" --jobs 16 --journal "$work/held.journal" >/dev/null 2>&1 || true
empty_files
su -s /bin/sh www-data -c "php $dir/moodle/admin/tool/uploaduser/cli/uploaduser.php --file=$work/held.csv \
  --uupasswordnew=0 --uuforcepasswordchange=0" >/dev/null 2>&1 || true
files_load=$(load)
for round in $(seq "$rounds"); do
  for i in $(seq 0 $((${#runs[@]} - 1))); do
    # shellcheck disable=SC2086
    files_run ${runs[$(((i + round - 1) % ${#runs[@]}))]} "$round"
  done
done
empty_files
# KEEP_DIR keeps the runs' figures (files.tsv, a line each) and their outputs, for a closer look.
if [ -n "${KEEP_DIR:-}" ]; then
  mkdir -p "$KEEP_DIR" && cp "$work"/files.tsv "$work"/out.* "$KEEP_DIR/"
fi
python3 "$root/bench/bulk/files-table.py" "$n" "$work/files.tsv" "$files_load" "$(load)"
[ "${FILES_ONLY:-0}" = 1 ] && exit 0
echo
echo "Today's five ways: load average (1, 5, 15 min) $(load) before"
echo
echo "| what | accounts | wall s | accounts/s | site PHP CPU ms/account | client CPU ms/account |"
echo "|---|---|---|---|---|---|"
# Runs "$@" on an empty site and prints its row; the client's CPU comes from GNU time.
measure() {
  local name=$1
  shift
  empty_site
  local before after start end
  before=$(pool_cpu)
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
  end=$(date +%s.%N)
  after=$(pool_cpu)
  local created client php
  created=$(live_accounts)
  client=$(awk '{print $1 + $2}' "$work/time" | tail -n 1)
  php=$(echo "($after - $before) / $ticks" | bc -l)
  awk -v n="$name" -v c="$created" -v s="$start" -v e="$end" -v p="$php" -v k="$client" 'BEGIN {
    w = e - s; printf "| %s | %d | %.1f | %.0f | %.1f | %.2f |\n", n, c, w, c / w, 1000 * p / c, 1000 * k / c }'
}

measure "--accounts, defaults (--batch 25 --jobs 4)" "$moodle" --accounts "$work/accounts.csv" --journal "$work/j1"
measure "--accounts --jobs 16" "$moodle" --accounts "$work/accounts.csv" --jobs 16 --journal "$work/j2"
measure "per-run loop, 4 at a time" python3 "$root/bench/bulk/per-run.py" "$moodle" 4 "$work/accounts.csv"
measure "per-run loop, 16 at a time" python3 "$root/bench/bulk/per-run.py" "$moodle" 16 "$work/accounts.csv"
# The environment is measured as it is. A machine-wide SSL_CERT_FILE naming the whole CA bundle (as on
# some CI images) makes every one-account run parse it, and a run of many accounts once; the two
# 16-at-a-time rows again with the trust store read by default show what that costs.
if [ -n "${SSL_CERT_FILE:-}${SSL_CERT_DIR:-}" ]; then
  measure "--accounts --jobs 16, SSL_CERT_FILE and SSL_CERT_DIR unset" \
    env -u SSL_CERT_FILE -u SSL_CERT_DIR "$moodle" --accounts "$work/accounts.csv" --jobs 16 --journal "$work/j3"
  measure "per-run loop, 16 at a time, SSL_CERT_FILE and SSL_CERT_DIR unset" \
    env -u SSL_CERT_FILE -u SSL_CERT_DIR python3 "$root/bench/bulk/per-run.py" "$moodle" 16 "$work/accounts.csv"
fi
# The importer is one PHP process of its own: its CPU is the site's, and there is no client.
cp "$work/accounts.csv" "$work/upload.csv"
chmod 644 "$work/upload.csv"
empty_site
start=$(date +%s.%N)
/usr/bin/time -f "%U %S" -o "$work/time" su -s /bin/sh www-data -c \
  "php $dir/moodle/admin/tool/uploaduser/cli/uploaduser.php --file=$work/upload.csv --uupasswordnew=0 --uuforcepasswordchange=0" \
  >/dev/null 2>&1 || true
end=$(date +%s.%N)
created=$(live_accounts)
awk -v c="$created" -v s="$start" -v e="$end" -v t="$(awk '{print $1 + $2}' "$work/time")" 'BEGIN {
  w = e - s; printf "| uploaduser.php (on the server) | %d | %.1f | %.0f | %.1f | - |\n", c, w, c / w, 1000 * t / c }'
empty_site

# Memory: --check of a million rows, and a run of 100,000 against the stand-in.
python3 "$root/bench/bulk/make-csv.py" 1000000 big > "$work/big.csv"
/usr/bin/time -f "%M %e" -o "$work/time" "$moodle" --accounts "$work/big.csv" --check 2>/dev/null
read -r kib secs < "$work/time"
echo
echo "| memory | peak RSS | wall s |"
echo "|---|---|---|"
echo "| --check, 1,000,000 rows | $((kib / 1024)) MiB | $secs |"
head -n 100001 "$work/big.csv" > "$work/hundred.csv"
STANDIN_TOKEN=$(openssl rand -hex 16)
export STANDIN_TOKEN
python3 "$root/standin/serve.py" --lifetime 900 > "$work/urls" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/urls" ] && break; sleep 0.1; done
MOODLE_TOKEN=$STANDIN_TOKEN MOODLE_SITE=$(head -n 1 "$work/urls") /usr/bin/time -f "%M %e" -o "$work/time" \
  "$moodle" --accounts "$work/hundred.csv" --jobs 16 --batch 100 >/dev/null 2>&1 || true
read -r kib secs < "$work/time"
echo "| a run of 100,000 rows (stand-in, --jobs 16 --batch 100) | $((kib / 1024)) MiB | $secs |"
echo
echo "load average (1, 5, 15 min) $(load) after"
