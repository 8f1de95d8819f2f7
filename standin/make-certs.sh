#!/bin/sh
# Makes a throwaway CA and a certificate it signed for 127.0.0.1, ::1 and localhost, in DIR.
# Nothing is written outside DIR, and the CA's key is used for nothing else.
set -eu
dir=${1:?usage: make-certs.sh DIR}
[ -s "$dir/server.pem" ] && [ -s "$dir/ca.pem" ] && exit 0
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=moodle stand-in test CA" -keyout "$tmp/ca-key.pem" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tmp/server-key.pem" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > "$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca-key.pem" -CAcreateserial \
  -days 3650 -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
mv "$tmp/server-key.pem" "$tmp/ca-key.pem" "$dir/"
# A hashed certificate directory holding the CA, as SSL_CERT_DIR expects one.
mkdir -p "$dir/hashed"
cp "$tmp/ca.pem" "$dir/hashed/$(openssl x509 -hash -noout -in "$tmp/ca.pem").0"
mv "$tmp/server.pem" "$dir/server.pem.new" && mv "$tmp/ca.pem" "$dir/ca.pem" && mv "$dir/server.pem.new" "$dir/server.pem"
