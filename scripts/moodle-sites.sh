#!/bin/bash
# Real Moodle 4.5 and 5.0 sites on this machine (nginx, php8.2-fpm, PostgreSQL 15 on loopback), for the
# real-site suite. Builds what is missing, reuses the sites already built, starts the shared services,
# runs COMMAND with the two site folders appended, then stops the services it started.
#
#   scripts/moodle-sites.sh COMMAND [ARG...]
#
# Environment:
#   MOODLE_45, MOODLE_50  the release tarballs (.tar.zst whose top folder moodle/ is the Moodle root);
#                         default ../shared/real-moodle/moodle-4.5.tar.zst and moodle-5.0.tar.zst
#                         from the repository's root
#   MOODLE_SITES_DIR      where the sites live (default /var/lib/moodle-test-sites)
# Needs root: it installs Debian packages, writes nginx and php-fpm configuration and runs Moodle's
# CLI as www-data. The scripts under moodle-sites/ are the installation steps.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
REPO=$(cd "$(dirname "$0")/.." && pwd)
HERE=$REPO/scripts/moodle-sites
SITES=${MOODLE_SITES_DIR:-/var/lib/moodle-test-sites}
TLS_DIR=$SITES/tls
PHPV=8.2
PGV=15
[ $# -gt 0 ] || { echo "usage: scripts/moodle-sites.sh COMMAND [ARG...]" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=MOODLE_45,MOODLE_50,MOODLE_SITES_DIR "$0" "$@"
fi

# version, folder name, tarball, default ports (HTTPS HTTP). The third site, "4.5a", is Moodle 4.5
# under Apache + mod_php (HTTP/1.1 only) instead of nginx + php-fpm, and behind nginx proxies that end
# TLS in front of it (scripts/moodle-sites/apache/).
declare -A SOURCE=([4.5]=${MOODLE_45:-$REPO/../shared/real-moodle/moodle-4.5.tar.zst}
                   [5.0]=${MOODLE_50:-$REPO/../shared/real-moodle/moodle-5.0.tar.zst})
SOURCE[4.5a]=${SOURCE[4.5]}
declare -A NAME=([4.5]=m45 [5.0]=m50 [4.5a]=m45a)
declare -A PORTS=([4.5]="18443 18080" [5.0]="19443 19080" [4.5a]="17443 17080")
missing=0
for v in 4.5 5.0; do
  if [ ! -f "${SOURCE[$v]}" ]; then
    var=MOODLE_${v/./}
    echo "moodle-sites: the real-site tests need a Moodle $v release tarball (.tar.zst with a top folder" \
         "moodle/): set $var to its path (not found: ${SOURCE[$v]})" >&2
    missing=1
  fi
done
[ $missing -eq 0 ] || exit 1
t0=$(date +%s)
log() { echo "moodle-sites: [$(( $(date +%s) - t0 ))s] $*"; }

# What runs now is left running at the end; what this script starts, it stops.
running() {
  case $1 in
    postgresql) pg_ctlcluster "$PGV" main status >/dev/null 2>&1 ;;
    php-fpm) service "php$PHPV-fpm" status >/dev/null 2>&1 ;;
    nginx) service nginx status >/dev/null 2>&1 ;;
    apache) pid=$(cat /run/apache2/apache2.pid 2>/dev/null) && kill -0 "$pid" 2>/dev/null ;;
  esac
}
was_running=""
for s in postgresql php-fpm nginx apache; do
  command -v pg_ctlcluster >/dev/null && command -v nginx >/dev/null && running $s && was_running="$was_running $s"
done
stop_started() {
  for s in apache nginx php-fpm postgresql; do
    case " $was_running " in *" $s "*) continue ;; esac
    running $s || continue
    case $s in
      apache) apache2ctl -k stop >/dev/null 2>&1 ;;
      nginx) service nginx stop >/dev/null ;;
      php-fpm) service "php$PHPV-fpm" stop >/dev/null ;;
      postgresql) pg_ctlcluster "$PGV" main stop ;;
    esac
  done
}
trap stop_started EXIT

# 1. The stack: packages, settings, the local CA (once per machine).
mkdir -p "$SITES"
# Set-ups before this one added the local CA to the system trust store under a fixed name. That file
# goes only when it is this CA, byte for byte: under that name another kit may keep a CA of its own.
old_ca=/usr/local/share/ca-certificates/moodle-testsites-ca.crt
if [ -f "$old_ca" ] && [ -s "$TLS_DIR/ca.pem" ] && cmp -s "$old_ca" "$TLS_DIR/ca.pem"; then
  log "removing the local CA an earlier set-up added to the system trust store"
  rm -f "$old_ca"
  # update-ca-certificates rebuilds the bundle but keeps the links to a file that has gone.
  find /etc/ssl/certs -maxdepth 1 \( -lname "$old_ca" -o -lname moodle-testsites-ca.pem \) -delete
  update-ca-certificates >/dev/null 2>&1
fi
if [ ! -f "$SITES/stack.done" ] || [ ! -s "$TLS_DIR/server.pem" ] || ! command -v nginx >/dev/null ||
   ! command -v "php$PHPV" >/dev/null || ! command -v pg_ctlcluster >/dev/null; then
  log "installing nginx, php$PHPV-fpm, PostgreSQL $PGV (log: $SITES/stack.log)"
  "$HERE/install-stack.sh" "$TLS_DIR" </dev/null >"$SITES/stack.log" 2>&1 || { tail -20 "$SITES/stack.log"; exit 1; }
  touch "$SITES/stack.done"
fi
"$HERE/start.sh" >/dev/null

# 2. The sites: a site is reused when it was built from the same tarball and is still whole.
port_free() { [ -z "$(ss -ltnH "sport = :$1")" ]; }
site_whole() { # folder name
  local dir=$SITES/$2 vhost=/etc/nginx/sites-enabled/$2.conf
  grep -qx SERVER=apache "$dir/site.env" 2>/dev/null && vhost=/etc/apache2/sites-enabled/$2.conf
  [ -f "$dir/site.env" ] && [ -f "$dir/moodle/config.php" ] && [ -s "$dir/token" ] &&
    [ -f "$vhost" ] && [ -f "/etc/php/$PHPV/fpm/pool.d/$2.conf" ] &&
    [ "$(su postgres -c "psql -At -c \"SELECT 1 FROM pg_database WHERE datname = '$2'\"" 2>/dev/null)" = 1 ] &&
    grep -qx "SOURCE_SHA256=$1" "$dir/site.env"
}
pids=()
for v in 4.5 5.0 4.5a; do
  name=${NAME[$v]}
  dir=$SITES/$name
  sha=$(sha256sum "${SOURCE[$v]}" | cut -d' ' -f1)
  if site_whole "$sha" "$name"; then
    log "Moodle $v: reusing $dir"
    # A site built by an earlier kit gets what the suite needs now (the lookup in the token's service,
    # its capabilities for the token's user); the step keeps every user, role, service and token.
    install -m 644 "$HERE/setup-ws.php" "$HERE/delete-test-users.php" "$dir/"
    if ! out=$(su -s /bin/sh www-data -c "php '$dir/setup-ws.php' --moodle='$dir/moodle' --outdir='$dir'" 2>&1); then
      echo "moodle-sites: setup-ws.php failed on $dir: $out" >&2
      exit 1
    fi
    continue
  fi
  # The site's names (database, pool, vhost, logs) are the machine's: never take them from a site
  # that lives in another folder.
  vhost=/etc/nginx/sites-available/$name.conf
  if [ -f "$vhost" ] && ! grep -q "root  *$dir/moodle;" "$vhost"; then
    echo "moodle-sites: the site name $name belongs to another folder ($(sed -n 's/^ *root  *\(.*\)\/moodle;/\1/p' "$vhost")):" \
         "use that MOODLE_SITES_DIR, or remove that site first" >&2
    exit 1
  fi
  # Another tarball, or an installation cut short: start again from an empty site.
  reinstall=0
  if [ -f "$dir/site.env" ] && ! grep -qx "SOURCE_SHA256=$sha" "$dir/site.env" || [ ! -f "$dir/moodle/config.php" ]; then
    reinstall=1
    rm -rf "${dir:?}/moodle"
  fi
  # Ports: the ones the site had, else the defaults, else the next free pair.
  if [ -f "$dir/site.env" ]; then
    read -r https http < <(sed -n 's/^HTTPS_PORT=//p; s/^HTTP_PORT=//p' "$dir/site.env" | xargs)
  else
    read -r https http <<<"${PORTS[$v]}"
    for step in $(seq 0 20); do
      port_free $((https + step * 10)) && port_free $((http + step * 10)) && break
    done
    https=$((https + step * 10)); http=$((http + step * 10))
  fi
  log "Moodle $v: building $dir on ports $https/$http from ${SOURCE[$v]} (log: $dir.log)"
  (
    REINSTALL=$reinstall TLS_DIR=$TLS_DIR SITE_NAME=$name FPM_CHILDREN=$([ "$v" = 4.5a ] && echo 2 || echo 40) \
      "$HERE/install-site.sh" "${SOURCE[$v]}" - "$dir" "$https" "$http" "$name" </dev/null >"$dir.log" 2>&1 &&
    if [ "$v" = 4.5a ]; then
      # Under Apache on the same ports; the nginx vhost goes. The proxies' ports follow the site's.
      exec 9>/run/lock/moodle-sites-install.lock && flock 9 &&
      TLS_DIR=$TLS_DIR SITE_NAME=$name WORKERS=40 "$HERE/apache/install-apache.sh" "$dir" "$https" "$http" \
        </dev/null >>"$dir.log" 2>&1 && flock -u 9
    fi &&
    printf 'VERSION=%s\nSITE_NAME=%s\nDB=%s\nHTTPS_PORT=%s\nHTTP_PORT=%s\nTLS_DIR=%s\nSOURCE_SHA256=%s\n' \
      "${v%a}" "$name" "$name" "$https" "$http" "$TLS_DIR" "$sha" >"$dir/site.env" &&
    if [ "$v" = 4.5a ]; then
      printf 'SERVER=apache\nPROXY_PORT=%s\nPROXY_OFF_PORT=%s\nBACKEND_PORT=%s\n' $((https + 1)) $((https + 2)) \
        $((http + 1)) >>"$dir/site.env"
    fi
  ) &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ $failed -ne 0 ]; then
  for v in 4.5 5.0 4.5a; do [ -f "$SITES/${NAME[$v]}/site.env" ] || tail -20 "$SITES/${NAME[$v]}.log" >&2; done
  exit 1
fi
# The 5.0 site's second door, whose HTTP/2 connections end with GOAWAY after 20 requests: two ports
# above its HTTPS port. Written before start.sh, whose reload of nginx picks it up.
(
  . "$SITES/${NAME[5.0]}/site.env"
  port=$((HTTPS_PORT + 2))
  conf=/etc/nginx/sites-available/$SITE_NAME-rollover.conf
  sed -e "s|@SITE@|$SITE_NAME|g" -e "s|@CODE_DIR@|$SITES/$SITE_NAME/moodle|g" -e "s|@TLS_DIR@|$TLS_DIR|g" \
      -e "s|@PORT@|$port|g" -e "s|@SITE_PORT@|$HTTPS_PORT|g" -e "s|@REQUESTS@|20|g" \
      -e "s|@FPM_SOCK@|/run/php/php$PHPV-fpm-$SITE_NAME.sock|g" "$HERE/nginx-rollover.conf.template" >"$conf.new"
  if ! cmp -s "$conf.new" "$conf"; then mv "$conf.new" "$conf"; else rm -f "$conf.new"; fi
  ln -sfn "../sites-available/$SITE_NAME-rollover.conf" "/etc/nginx/sites-enabled/$SITE_NAME-rollover.conf"
)
# The Apache site's proxies that end TLS: nginx on PROXY_PORT and PROXY_OFF_PORT (proxy_redirect off)
# in front of a plain-http Apache vhost on BACKEND_PORT. config.php's wwwroot says which address is the
# site's own; the suite sets it for each of its cases.
(
  . "$SITES/${NAME[4.5a]}/site.env"
  fill() { sed -e "s|@SITE@|$SITE_NAME|g" -e "s|@TLS_DIR@|$TLS_DIR|g" -e "s|@PROXY_PORT@|$PROXY_PORT|g" \
               -e "s|@PROXY_OFF_PORT@|$PROXY_OFF_PORT|g" -e "s|@BACKEND_PORT@|$BACKEND_PORT|g" "$1"; }
  back=/etc/apache2/sites-available/$SITE_NAME-backend.conf
  fill "$HERE/apache/apache-backend.conf.template" >"$back.new"
  if ! cmp -s "$back.new" "$back"; then
    mv "$back.new" "$back"; a2ensite -q "$SITE_NAME-backend" >/dev/null; apache2ctl -k graceful
  else rm -f "$back.new"; fi
  fill "$HERE/apache/nginx-tls-proxy.conf.template" >"/etc/nginx/sites-available/$SITE_NAME-proxy.conf"
  ln -sfn "../sites-available/$SITE_NAME-proxy.conf" "/etc/nginx/sites-enabled/$SITE_NAME-proxy.conf"
)
"$HERE/start.sh" >/dev/null
log "sites ready"

# 3. The command, with the site folders.
status=0
"$@" "$SITES/${NAME[4.5]}" "$SITES/${NAME[5.0]}" "$SITES/${NAME[4.5a]}" || status=$?
exit $status
