#!/usr/bin/env bash
# Measures one provisioning run of build/moodle against the stand-in site over HTTPS on loopback,
# side by side with curl doing the same POST, a Python urllib script doing the same job, and
# `openssl s_client` doing the TLS handshake alone (the floor for an OpenSSL client), all in one
# run so that the ratios hold on a noisy machine. Then how a run scales with the reply's size.
# Prints Markdown tables; RUNS (default 100) sets the runs per command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-100}
out=$root/build/bench
mkdir -p "$out"
python=$(command -v /usr/bin/python3 || command -v python3)
moodle=$root/build/moodle
certs=$root/build/standin-certs
sh "$root/standin/make-certs.sh" "$certs"

# The system store as each tool reads it by default, with the stand-in's CA added, without
# touching the machine's own store: a hashed directory for moodle, the bundle file for the others.
rm -rf "$out/certdir"
mkdir -p "$out/certdir"
cp -L /etc/ssl/certs/*.pem "$out/certdir/" 2>/dev/null || true
cp "$certs/ca.pem" "$out/certdir/standin-ca.pem"
openssl rehash "$out/certdir"
cat /etc/ssl/certs/ca-certificates.crt "$certs/ca.pem" > "$out/bundle.crt"

STANDIN_TOKEN=$(openssl rand -hex 16)
export STANDIN_TOKEN MOODLE_TOKEN=$STANDIN_TOKEN
"$python" "$root/standin/serve.py" --tls "$certs/server.pem" "$certs/server-key.pem" --lifetime 3600 \
  >"$out/urls" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$out/urls" ] && break; sleep 0.1; done
base=$(head -n 1 "$out/urls")
hostport=${base#https://}
hostport=${hostport%/}

# Every run succeeds: the site answers each request with one created account.
site="${base}reply/200/application%2Fjson/%5B%7B%22id%22%3A5%2C%22username%22%3A%22dedu%22%7D%5D/"
url="${site}webservice/rest/server.php"
form="wstoken=${MOODLE_TOKEN}&wsfunction=core_user_create_users&moodlewsrestformat=json&users[0][firstname]=Dedu&users[0][lastname]=Viziva&users[0][email]=dedu%40example.com&users[0][username]=dedu&users[0][createpassword]=1"
# The same POST as moodle's: the form in the body, kept on redirects, no 100-continue.
curl_args=(-s --compressed --noproxy '*' -L --post301 --post302 --post303 --max-redirs 9 --connect-timeout 8
  --max-time 16 -b '' --data "$form" -H 'Expect:'
  -H 'Dnt: 1' -H 'Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'
  -H 'User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.4 (KHTML, like Gecko) Version/10.1.2 Safari/603.3.4'
  -H 'Upgrade-Insecure-Requests: 1' -H 'Accept-Language: en-au')
printf -v curl_line '%q ' curl "${curl_args[@]}"

# Each command gets only the environment it needs: trust-store variables set for the machine (such as
# SSL_CERT_FILE naming the whole bundle) would change what is measured.
clean="env -i PATH=/usr/bin:/bin MOODLE_TOKEN=$MOODLE_TOKEN"
names=(moodle-cafile curl-cacert python-cafile s_client moodle-system curl-system python-system)
commands=(
  "$clean SSL_CERT_FILE=$certs/ca.pem $moodle --site $site --email dedu@example.com"
  "$clean ${curl_line}--cacert $certs/ca.pem '$url'"
  "$clean $python $root/bench/peers/urllib_create_user.py $site dedu@example.com $certs/ca.pem"
  "$clean openssl s_client -connect $hostport -CAfile $certs/ca.pem -verify_return_error -brief"
  "$clean SSL_CERT_DIR=$out/certdir $moodle --site $site --email dedu@example.com"
  "$clean ${curl_line}--cacert $out/bundle.crt '$url'"
  "$clean $python $root/bench/peers/urllib_create_user.py $site dedu@example.com $out/bundle.crt"
)
for c in "${commands[@]}"; do bash -c "$c" </dev/null >/dev/null 2>&1 || { echo "bench: failed: $c" >&2; exit 1; }; done

# The commands run in rounds, each in a rotated order, so that no command always runs first or
# right after a given other one: on a shared machine that alone can move a figure by a fifth.
rounds=${ROUNDS:-5}
per_round=$(( (runs + rounds - 1) / rounds ))
rm -f "$out"/startup-*.json
for round in $(seq 0 $((rounds - 1))); do
  hyperfine_args=(-N --warmup 3 --runs "$per_round" --export-json "$out/startup-$round.json")
  for k in "${!commands[@]}"; do
    i=$(( (k + round) % ${#commands[@]} ))
    hyperfine_args+=(-n "${names[$i]}" "${commands[$i]}")
  done
  hyperfine "${hyperfine_args[@]}" >/dev/null
done

peak() {  # peak RSS in KiB of one run of COMMAND
  /usr/bin/time -f %M bash -c "exec $1" </dev/null 2>&1 >/dev/null | tail -n 1
}
instructions() {  # instructions of one run of COMMAND, counted by callgrind
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out/callgrind.%p" bash -c "exec $1" </dev/null >/dev/null 2>"$out/vg.err"
  awk '/^summary:/ {print $2}' "$(ls -t "$out"/callgrind.* | head -n 1)"
  rm -f "$out"/callgrind.*
}
# Peak memory moves by a few hundred KiB run to run (pages mapped around each fault), so each command
# gets 15 samples, taken in turn with the others, and the median is kept.
: >"$out/peaks.tsv"
for _ in $(seq 15); do
  for i in "${!commands[@]}"; do printf '%s\t%s\n' "${names[$i]}" "$(peak "${commands[$i]}")" >>"$out/peaks.tsv"; done
done
: >"$out/instructions.tsv"
for i in "${!commands[@]}"; do
  ir=$(instructions "${commands[$i]}" 2>/dev/null || echo 0)
  printf '%s\t%s\n' "${names[$i]}" "${ir:-0}" >>"$out/instructions.tsv"
done

# Scaling with the reply's size: moodle alone, one created account with a long member. The run past
# the limit fails, as it should, so its status is not checked.
: >"$out/scaling.tsv"
# Up to the reply limit (64 MiB), and one past it, which the program refuses once the limit is reached.
for size in 1000 1000000 30000000 67000000 70000000; do
  scaled="${base}large/$size/"
  command="$clean SSL_CERT_FILE=$certs/ca.pem $moodle --site $scaled --email dedu@example.com"
  n=10
  [ "$size" -ge 30000000 ] && n=3
  hyperfine -N -i --warmup 1 --runs "$n" --export-json "$out/scale-$size.json" "$command" >/dev/null
  printf '%s\t%s\n' "$size" "$(for _ in 1 2 3; do peak "$command"; done | sort -n | sed -n 2p)" >>"$out/scaling.tsv"
done

"$python" "$root/bench/report.py" "$out"
