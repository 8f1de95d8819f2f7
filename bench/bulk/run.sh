#!/usr/bin/env bash
# Many accounts on a real Moodle site: the same CSV of N new accounts (default 2,000) put on the site
# by this program's --accounts (its defaults, then --jobs 16), by the per-run loop (one run of moodle
# per account, 4 and then 16 at a time) and by the site's own importer (uploaduser.php), the site's
# accounts deleted between them. For each: wall time, accounts per second, the site's PHP CPU time
# per account (summed over its php-fpm pool's workers, or the importer's own process), the client's
# CPU time per account. Then the peak memory of --check on a 1,000,000-row CSV and of a 100,000-row
# run against the stand-in. Prints a Markdown table.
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
# The site's accounts deleted, and the contexts they leave removed as the site's cron would: left to
# pile up over many runs, they slow every later run.
empty_site() {
  su -s /bin/sh www-data -c "php $dir/delete-test-users.php --all" >/dev/null
  su -s /bin/sh www-data -c "php $dir/moodle/admin/cli/scheduled_task.php --execute='\\core\\task\\context_cleanup_task'" \
    >/dev/null
}
live_accounts() {
  su postgres -c "psql -At -d $db -c \"select count(*) from mdl_user where deleted = 0 and username like 'bench%'\""
}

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

export MOODLE_SITE=$site
MOODLE_TOKEN=$(cat "$dir/token")
export MOODLE_TOKEN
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
chmod 755 "$work"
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
