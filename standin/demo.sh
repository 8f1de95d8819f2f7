#!/bin/sh
# Provisions the account on the bundled stand-in site: starts it on loopback with a throwaway token
# and certificate, runs PROGRAM against it, stops it again, and ends with the program's status.
set -eu
program=${1:?usage: demo.sh PROGRAM CERT_DIR}
certs=${2:?usage: demo.sh PROGRAM CERT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
python=$(command -v /usr/bin/python3 || command -v python3)

sh "$here/make-certs.sh" "$certs"
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap 'cleanup; exit 2' INT TERM

STANDIN_TOKEN=$(openssl rand -hex 16)
export STANDIN_TOKEN
"$python" "$here/serve.py" --tls "$certs/server.pem" "$certs/server-key.pem" --lifetime 60 >"$work/urls" &
pid=$!
tries=0
until [ -s "$work/urls" ] || [ $tries -ge 100 ]; do sleep 0.1; tries=$((tries + 1)); done
site=$(head -n 1 "$work/urls")
[ -n "$site" ] || { echo "demo: the stand-in site did not start" >&2; cleanup; exit 2; }

echo "No MOODLE_SITE given: provisioning on the bundled stand-in site at $site" >&2
status=0
MOODLE_TOKEN=$STANDIN_TOKEN SSL_CERT_FILE="$certs/ca.pem" \
  "$program" --site "$site" --email "${MOODLE_EMAIL:-dedu@example.com}" || status=$?
cleanup
exit $status
