#!/bin/sh
# Makes a throwaway CA and certificates it signed, in DIR: server.pem for 127.0.0.1, ::1 and
# localhost; expired.pem, the same but already expired; otherhost.pem, for the name other.test only.
# All use server-key.pem. Nothing is written outside DIR, and the CA's key is used for nothing else.
set -eu
dir=${1:?usage: make-certs.sh DIR}
[ -f "$dir/.complete" ] && exit 0
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=moodle stand-in test CA" -keyout "$tmp/ca-key.pem" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tmp/server-key.pem" -out "$tmp/server.csr" 2>/dev/null
sign() {  # NAME DAYS SUBJECT_ALT_NAMES
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$3" > "$tmp/$1.cnf"
  openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca-key.pem" -CAcreateserial \
    -days "$2" -extfile "$tmp/$1.cnf" -out "$tmp/$1.pem" 2>/dev/null
}
sign server 3650 "IP:127.0.0.1,IP:::1,DNS:localhost"
sign expired -1 "IP:127.0.0.1,IP:::1,DNS:localhost"
sign otherhost 3650 "DNS:other.test"
# A hashed certificate directory holding the CA, as SSL_CERT_DIR expects one.
mkdir -p "$tmp/hashed"
cp "$tmp/ca.pem" "$tmp/hashed/$(openssl x509 -hash -noout -in "$tmp/ca.pem").0"
rm -rf "$dir/hashed"
mv "$tmp/hashed" "$tmp/ca.pem" "$tmp/ca-key.pem" "$tmp/server-key.pem" "$tmp/server.pem" "$tmp/expired.pem" \
  "$tmp/otherhost.pem" "$dir/"
touch "$dir/.complete"
