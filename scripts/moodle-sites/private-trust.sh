#!/bin/bash
# Runs COMMAND with the system certificate store it sees (/etc/ssl/certs: the bundle file and the hashed
# directory) replaced by a copy that also holds CA_FILE, in a mount namespace of its own: the command
# trusts the test sites' CA by default, and what the rest of the machine trusts stays as it is.
#
#   scripts/moodle-sites/private-trust.sh CA_FILE COMMAND [ARG...]
#
# Needs root (unshare -m). The copy is removed when COMMAND ends.
set -euo pipefail
ca=${1:?usage: private-trust.sh CA_FILE COMMAND [ARG...]}
shift
[ $# -gt 0 ] || { echo "usage: private-trust.sh CA_FILE COMMAND [ARG...]" >&2; exit 2; }
if [ "${MOODLE_PRIVATE_TRUST_NS:-}" != "$$" ]; then
  # The namespace's first process runs this script again inside it (its PID is the same after exec).
  exec unshare -m --propagation private bash -c 'MOODLE_PRIVATE_TRUST_NS=$$ exec "$0" "$@"' "$0" "$ca" "$@"
fi
unset MOODLE_PRIVATE_TRUST_NS
store=$(mktemp -d /tmp/private-trust.XXXXXX)
cleanup() { umount /etc/ssl/certs 2>/dev/null || true; rm -rf "$store"; }
trap cleanup EXIT
cp -a /etc/ssl/certs/. "$store/"
cp "$ca" "$store/moodle-test-sites-ca.pem"
{ sed -e '$a\' /etc/ssl/certs/ca-certificates.crt; cat "$ca"; } > "$store/ca-certificates.crt"
openssl rehash "$store" >/dev/null 2>&1 || true
chmod 755 "$store"
mount --bind "$store" /etc/ssl/certs
status=0
"$@" || status=$?
exit $status
