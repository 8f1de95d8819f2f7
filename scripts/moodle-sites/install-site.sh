#!/bin/bash
# Builds one Moodle test site (code + data + PostgreSQL DB + php-fpm pool + nginx vhosts),
# installs Moodle non-interactively and configures REST web-service provisioning.
#
# Usage: install-site.sh SOURCE TREEISH SITE_DIR HTTPS_PORT HTTP_PORT DBNAME
#   SOURCE    a .tar.zst whose top folder moodle/ is the Moodle root (TREEISH is then ignored: pass -),
#             or a bare git repository holding the Moodle source
#   TREEISH   with a git repository: commit or commit:subdir whose tree is the Moodle root (e.g. HEAD:moodle)
#   SITE_DIR  site folder; gets moodle/, moodledata/, tokens and the helper scripts
#   HTTPS_PORT, HTTP_PORT  nginx ports on 127.0.0.1 (HTTP answers 301 to HTTPS)
#   DBNAME    PostgreSQL database; a login role of the same name owns it
# Environment:
#   TLS_DIR   certificate folder (default SITE_DIR/tls); run install-stack.sh TLS_DIR first
#   SITE_NAME name for nginx/php-fpm files and logs (default: basename of SITE_DIR)
#   REINSTALL=1  drop an existing database, moodledata and config.php first
#   FPM_CHILDREN php-fpm workers for this site (default 40)
set -euo pipefail
GIT_DIR=${1:?usage}; TREEISH=${2:?usage}; SITE_DIR=${3:?usage}
HTTPS_PORT=${4:?usage}; HTTP_PORT=${5:?usage}; DBNAME=${6:?usage}
KIT=$(cd "$(dirname "$0")" && pwd)
SITE_DIR=$(mkdir -p "$SITE_DIR" && cd "$SITE_DIR" && pwd)
TLS_DIR=${TLS_DIR:-$SITE_DIR/tls}
SITE_NAME=${SITE_NAME:-$(basename "$SITE_DIR")}
FPM_CHILDREN=${FPM_CHILDREN:-40}
PHPV=8.2
CODE=$SITE_DIR/moodle
DATA=$SITE_DIR/moodledata
WWWROOT=https://127.0.0.1:$HTTPS_PORT
FPM_SOCK=/run/php/php$PHPV-fpm-$SITE_NAME.sock
t0=$(date +%s)
log() { echo "[$(( $(date +%s) - t0 ))s] $*"; }

[ -s "$TLS_DIR/server.pem" ] || { echo "no $TLS_DIR/server.pem: run install-stack.sh first" >&2; exit 1; }
[ "$TLS_DIR" = "$SITE_DIR/tls" ] || [ -e "$SITE_DIR/tls" ] || ln -s "$TLS_DIR" "$SITE_DIR/tls"

# 1. Code: git archive (skipping blobs absent from a partial mirror), minus add-ons and config.php.
if [ ! -f "$CODE/version.php" ]; then
  log "extracting $TREEISH"
  tmp=$(mktemp -d "$SITE_DIR/.extract.XXXXXX")
  if [ -f "$GIT_DIR" ]; then
    zstd -dc "$GIT_DIR" | tar -x -C "$tmp" --strip-components=1
  else
  excludes=()
  missing=$(git --git-dir="$GIT_DIR" ls-tree -r "$TREEISH" | awk '$2=="blob"{print $3}' |
            git --git-dir="$GIT_DIR" cat-file --batch-check 2>/dev/null | awk '$2=="missing"{print $1}')
  if [ -n "$missing" ]; then
    while IFS= read -r path; do excludes+=(":(exclude)$path"); done < <(
      git --git-dir="$GIT_DIR" ls-tree -r "$TREEISH" | grep -F "$missing" | cut -f2)
  fi
  [ ${#excludes[@]} -gt 0 ] && log "skipping ${#excludes[@]} file(s) missing from the mirror: ${excludes[*]}"
  git --git-dir="$GIT_DIR" archive "$TREEISH" -- . "${excludes[@]}" 2>/dev/null | tar -x -C "$tmp"
  fi
  [ -f "$tmp/version.php" ] || { echo "$TREEISH is not a Moodle root" >&2; exit 1; }
  for d in $(python3 "$KIT/find-nonstandard-plugins.py" "$tmp"); do log "removing add-on $d"; rm -rf "${tmp:?}/$d"; done
  rm -f "$tmp/config.php"
  mv "$tmp" "$CODE"
  chown -R root:root "$CODE"; chmod 755 "$CODE"
fi
log "code: $(grep -o "release *= *'[^']*'" "$CODE/version.php")"

# 2. Services (shared) and this site's php-fpm pool + nginx vhosts. Two sites may be installed at
# once: the steps on the shared services take turns.
exec 9>/run/lock/moodle-sites-install.lock
flock 9
cat > /etc/php/$PHPV/fpm/pool.d/$SITE_NAME.conf <<POOL
[$SITE_NAME]
user = www-data
group = www-data
listen = $FPM_SOCK
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
listen.backlog = 1024
pm = static
pm.max_children = $FPM_CHILDREN
request_terminate_timeout = 300
php_admin_value[max_input_vars] = 5000
php_admin_value[memory_limit] = 256M
POOL
sed -e "s|@SITE@|$SITE_NAME|g" -e "s|@CODE_DIR@|$CODE|g" -e "s|@TLS_DIR@|$TLS_DIR|g" \
    -e "s|@HTTPS_PORT@|$HTTPS_PORT|g" -e "s|@HTTP_PORT@|$HTTP_PORT|g" -e "s|@FPM_SOCK@|$FPM_SOCK|g" \
    "$KIT/nginx-site.conf.template" > /etc/nginx/sites-available/$SITE_NAME.conf
ln -sfn ../sites-available/$SITE_NAME.conf /etc/nginx/sites-enabled/$SITE_NAME.conf
nginx -t -q
install -m 644 "$KIT/setup-ws.php" "$KIT/delete-test-users.php" "$SITE_DIR/"
"$KIT/start.sh" >/dev/null
service php$PHPV-fpm reload >/dev/null   # pick up a new/changed pool
for i in $(seq 30); do [ -S "$FPM_SOCK" ] && break; sleep 0.5; done
flock -u 9

psql_() { su postgres -c "psql -v ON_ERROR_STOP=1 -qAt -c \"$1\""; }
if [ "${REINSTALL:-0}" = 1 ]; then
  log "REINSTALL: dropping $DBNAME, moodledata, config.php"
  psql_ "DROP DATABASE IF EXISTS $DBNAME WITH (FORCE)"
  rm -rf "$DATA" "$CODE/config.php"
fi

# 3. Database and role.
if [ ! -f "$CODE/config.php" ]; then
  DBPASS=$(openssl rand -hex 16)
  if [ "$(psql_ "SELECT 1 FROM pg_roles WHERE rolname='$DBNAME'")" = 1 ]; then
    psql_ "ALTER ROLE $DBNAME LOGIN PASSWORD '$DBPASS'"
  else
    psql_ "CREATE ROLE $DBNAME LOGIN PASSWORD '$DBPASS'"
  fi
  if [ "$(psql_ "SELECT 1 FROM pg_database WHERE datname='$DBNAME'")" = 1 ]; then
    echo "database $DBNAME exists but $CODE/config.php does not; use REINSTALL=1" >&2; exit 1
  fi
  psql_ "CREATE DATABASE $DBNAME OWNER $DBNAME ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8' TEMPLATE template0"

  # 4. Moodle install (as www-data; it may write config.php into the code dir only during install).
  install -d -o www-data -g www-data -m 750 "$DATA"
  ADMINPASS="Adm1n!$(openssl rand -hex 8)"
  umask 022
  echo "$ADMINPASS" > "$SITE_DIR/admin-password"; chmod 600 "$SITE_DIR/admin-password"
  chown www-data "$CODE"
  log "running admin/cli/install.php"
  su -s /bin/sh www-data -c "php '$CODE/admin/cli/install.php' --non-interactive --agree-license --lang=en \
      --wwwroot='$WWWROOT' --dataroot='$DATA' --dbtype=pgsql --dbhost=127.0.0.1 --dbport=5432 \
      --dbname='$DBNAME' --dbuser='$DBNAME' --dbpass='$DBPASS' --prefix=mdl_ \
      --fullname='Test site $SITE_NAME' --shortname='$SITE_NAME' --summary='Web-service test target' \
      --adminuser=admin --adminpass='$ADMINPASS' --adminemail=admin@example.com --supportemail=admin@example.com" \
      > "$SITE_DIR/install.log" 2>&1 || { chown root "$CODE"; tail -30 "$SITE_DIR/install.log"; exit 1; }
  chown root "$CODE"
  chown root:www-data "$CODE/config.php"; chmod 640 "$CODE/config.php"
  # No e-mail ever (createpassword must not fail on mail).
  php -r '$f=$argv[1]; $s=file_get_contents($f);
    if (strpos($s, "noemailever") === false) {
      $s = str_replace("require_once(__DIR__ . '"'"'/lib/setup.php'"'"');",
        "\$CFG->noemailever = true;\n\nrequire_once(__DIR__ . '"'"'/lib/setup.php'"'"');", $s, $n);
      if ($n !== 1) { fwrite(STDERR, "could not patch config.php\n"); exit(1); }
      file_put_contents($f, $s);
    }' "$CODE/config.php"
  log "installed"
fi

# 5. Web services, users, tokens.
touch "$SITE_DIR/token" "$SITE_DIR/token-nocap"
chown www-data:www-data "$SITE_DIR/token" "$SITE_DIR/token-nocap"; chmod 644 "$SITE_DIR/token" "$SITE_DIR/token-nocap"
su -s /bin/sh www-data -c "php '$SITE_DIR/setup-ws.php' --moodle='$CODE' --outdir='$SITE_DIR'"
log "done: $WWWROOT (http://127.0.0.1:$HTTP_PORT redirects), tokens in $SITE_DIR/token{,-nocap}"
