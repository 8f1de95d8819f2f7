#!/bin/bash
# Re-hosts one Moodle test site made by ../install-site.sh under Apache 2.4 + mod_php (mpm_prefork),
# HTTP/1.1 only: HTTPS_PORT with TLS (the site's certificate) and HTTP_PORT answering 301 to it, both on
# 127.0.0.1 (Apache never listens on 80 or 443). Removes the site's nginx vhost and reloads nginx;
# nginx, php-fpm and PostgreSQL keep running for the other sites. Safe to re-run.
#
# Usage: install-apache.sh SITE_DIR HTTPS_PORT HTTP_PORT
# Environment: TLS_DIR (default SITE_DIR/tls), SITE_NAME (default basename of SITE_DIR; names the
#   vhost files and logs), WORKERS (prefork processes, all started at once; default 100)
set -euo pipefail
SITE_DIR=$(cd "${1:?usage}" && pwd); HTTPS_PORT=${2:?usage}; HTTP_PORT=${3:?usage}
KIT=$(cd "$(dirname "$0")" && pwd)
TLS_DIR=${TLS_DIR:-$SITE_DIR/tls}; SITE_NAME=${SITE_NAME:-$(basename "$SITE_DIR")}
WORKERS=${WORKERS:-100}; PHPV=8.2; A=/etc/apache2

# 1. Packages. libapache2-mod-php switches Apache to mpm_prefork. The package would start Apache on
#    port 80 of every address: a policy-rc.d (where the machine has none) keeps it from starting until
#    step 4, where it listens on 127.0.0.1 only.
export DEBIAN_FRONTEND=noninteractive
if ! dpkg -s apache2 "libapache2-mod-php$PHPV" >/dev/null 2>&1; then
  policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\n# install-apache.sh: no service starts while Apache is installed\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update
  apt-get install -y apache2 "libapache2-mod-php$PHPV" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
  [ -z "$policy" ] || rm -f "$policy"
fi

# 2. Modules, no default sites, no Listen of its own (each site file has its Listen lines), prefork size.
a2dismod -q mpm_event mpm_worker >/dev/null 2>&1 || true
a2enmod -q mpm_prefork "php$PHPV" ssl >/dev/null
a2dissite -q 000-default default-ssl >/dev/null 2>&1 || true
echo '# Listen lines are in the site files (sites-available/*.conf): never port 80 or 443.' > $A/ports.conf
echo 'ServerName 127.0.0.1' > $A/conf-available/servername.conf; a2enconf -q servername >/dev/null
cat > $A/mods-available/mpm_prefork.conf <<CONF
# All $WORKERS workers start at once and stay: a burst of $WORKERS requests never waits for a fork.
<IfModule mpm_prefork_module>
	StartServers            $WORKERS
	MinSpareServers         10
	MaxSpareServers         $WORKERS
	ServerLimit             $WORKERS
	MaxRequestWorkers       $WORKERS
	MaxConnectionsPerChild  0
	ListenBacklog           1024
</IfModule>
CONF
# PHP as Moodle needs it (mod_php reads the apache2 php.ini, not the fpm pool's values).
sed -i -e 's/^;\?max_input_vars = .*/max_input_vars = 5000/' -e 's/^memory_limit = .*/memory_limit = 256M/' \
  /etc/php/$PHPV/apache2/php.ini

# 3. The site's vhosts.
fill() { sed -e "s|@SITE@|$SITE_NAME|g" -e "s|@CODE_DIR@|$SITE_DIR/moodle|g" -e "s|@TLS_DIR@|$TLS_DIR|g" \
             -e "s|@HTTPS_PORT@|$HTTPS_PORT|g" -e "s|@HTTP_PORT@|$HTTP_PORT|g" "$1"; }
fill "$KIT/moodle.inc.template" > $A/sites-available/$SITE_NAME-moodle.inc
fill "$KIT/apache-site.conf.template" > $A/sites-available/$SITE_NAME.conf
a2ensite -q "$SITE_NAME" >/dev/null
apache2ctl configtest

# 4. nginx lets go of the ports (its other sites stay), then Apache takes them.
if [ -e /etc/nginx/sites-enabled/$SITE_NAME.conf ]; then
  rm -f /etc/nginx/sites-enabled/$SITE_NAME.conf
  nginx -t -q && nginx -s reload
fi
for i in $(seq 40); do
  ss -Hltnp "( sport = :$HTTPS_PORT or sport = :$HTTP_PORT )" | grep -q nginx || break; sleep 0.25
done
# Apache keeps every descriptor it starts with (a caller's lock, say): it starts with 3-9 closed.
pid=$(cat /run/apache2/apache2.pid 2>/dev/null || true)
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then apache2ctl -k graceful; else
  apache2ctl -k start 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; fi
for i in $(seq 40); do curl -so /dev/null --cacert "$TLS_DIR/ca.pem" "https://127.0.0.1:$HTTPS_PORT/" && break; sleep 0.25; done
echo "$SITE_NAME: Apache on https://127.0.0.1:$HTTPS_PORT (http://127.0.0.1:$HTTP_PORT redirects)"
