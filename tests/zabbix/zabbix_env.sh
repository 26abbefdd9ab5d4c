#!/usr/bin/env bash
# A real Zabbix 6.0 on loopback for the tests, from Debian's packages, run without systemd.
#
#   tests/zabbix/zabbix_env.sh          install what is missing, set up and start; prints the API
#                                       URL once user.login answers (exit 0)
#   tests/zabbix/zabbix_env.sh status   exit 0 when the API answers the login, 1 otherwise
#   tests/zabbix/zabbix_env.sh stop     stop the front end and the server (and PostgreSQL when
#                                       this script started it)
#
# Safe to run again: it installs only missing packages, imports the database once, rewrites its
# own configuration files and starts only what is not running. Root, Debian 12.
#
# Environment (defaults in brackets):
#   ZABBIX_WEB_PORT [8089]      port of the front end (nginx) on 127.0.0.1
#   ZABBIX_SERVER_PORT [10051]  port of zabbix_server's trapper on 127.0.0.1
#   ZABBIX_ENV_DIR [/var/lib/solbrane-zabbix-env]  configuration, logs, pid files and sockets
#   ZABBIX_DB_PASSWORD [zabbix-test]  password of the database role zabbix
#   ZABBIX_START_TIMEOUT [120]  seconds to wait for the API
set -euo pipefail

web_port=${ZABBIX_WEB_PORT:-8089}
server_port=${ZABBIX_SERVER_PORT:-10051}
dir=${ZABBIX_ENV_DIR:-/var/lib/solbrane-zabbix-env}
db_password=${ZABBIX_DB_PASSWORD:-zabbix-test}
start_timeout=${ZABBIX_START_TIMEOUT:-120}
db_name=zabbix
db_user=zabbix
api_url="http://127.0.0.1:$web_port/api_jsonrpc.php"
# Written on the database once the import has completed; a database without it is made again.
import_mark="solbrane zabbix_env: schema, images and data imported"

packages=(zabbix-server-pgsql zabbix-frontend-php postgresql php-fpm php-pgsql nginx curl)

log() { echo "zabbix_env: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# True when the pid file names a live process whose command starts with the file's base name
# (zabbix_server, nginx, php-fpm): a pid file left by a killed daemon may name a reused pid.
pid_alive() { # pid file
  local pid name
  [[ -s $1 ]] || return 1
  pid=$(cat "$1")
  name=$(basename "$1" .pid)
  [[ $(ps -o comm= -p "$pid" 2>/dev/null) == "$name"* ]]
}

api_answers() {
  curl -s -m 10 -H 'Content-Type: application/json-rpc' -X POST "$api_url" \
    -d '{"jsonrpc":"2.0","method":"user.login","params":{"username":"Admin","password":"zabbix"},"id":1}' \
    2>/dev/null | grep -Eq '"result":"[0-9a-f]{32}"'
}

install_packages() {
  local missing=() package
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$package")
    fi
  done
  ((${#missing[@]} == 0)) && return
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The packages' own services must not start (this script runs its own); without systemd their
  # init scripts would start them, unconfigured.
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    own_policy=1
  fi
  local status=0
  {
    apt-get update -qq &&
      # php-fpm first on its own: otherwise php's dependency would pull in Apache's PHP module.
      if [[ " ${missing[*]} " == *" php-fpm "* ]]; then
        apt-get install -y -qq --no-install-recommends php-fpm >/dev/null
      fi &&
      apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  } || status=$?
  ((own_policy)) && rm -f "$policy"
  ((status == 0)) || die "package installation failed"
}

# Sets pg_version and pg_cluster to the first cluster, making one when there is none.
find_cluster() {
  local line
  line=$(pg_lsclusters -h | head -n 1)
  if [[ -z $line ]]; then
    local version
    version=$(find /usr/lib/postgresql -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -V | tail -n 1)
    log "creating PostgreSQL cluster $version/main"
    pg_createcluster "$version" main >/dev/null
    line=$(pg_lsclusters -h | head -n 1)
  fi
  read -r pg_version pg_cluster _ <<<"$line"
}

pg_running() { pg_lsclusters -h | awk -v v="$pg_version" -v c="$pg_cluster" \
  '$1 == v && $2 == c && $4 == "online" { found = 1 } END { exit !found }'; }

start_postgresql() {
  find_cluster
  if ! pg_running; then
    log "starting PostgreSQL $pg_version/$pg_cluster"
    pg_ctlcluster "$pg_version" "$pg_cluster" start -- -o "-c listen_addresses=127.0.0.1" -w 9>&-
    touch "$dir/postgresql.started"
  fi
}

pg_port() { pg_lsclusters -h | awk -v v="$pg_version" -v c="$pg_cluster" '$1 == v && $2 == c { print $3 }'; }

as_postgres() {
  PGOPTIONS='-c client_min_messages=warning' runuser -u postgres -- \
    psql -X -q -v ON_ERROR_STOP=1 -p "$(pg_port)" "$@"
}

prepare_database() {
  local sql_dir=/usr/share/zabbix-server-pgsql
  # The role's password is set on every run, so a changed ZABBIX_DB_PASSWORD takes effect.
  as_postgres -d postgres <<SQL
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$db_user') THEN
    CREATE ROLE $db_user LOGIN;
  END IF;
END \$\$;
ALTER ROLE $db_user WITH LOGIN PASSWORD '$db_password';
SQL
  local mark
  mark=$(as_postgres -d postgres -At -c \
    "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = '$db_name'")
  [[ $mark == "$import_mark" ]] && return
  log "importing the Zabbix schema, images and data (once)"
  stop_pid "$dir/zabbix/zabbix_server.pid" zabbix_server
  as_postgres -d postgres -c "DROP DATABASE IF EXISTS $db_name WITH (FORCE)"
  as_postgres -d postgres -c "CREATE DATABASE $db_name OWNER $db_user ENCODING 'UTF8' TEMPLATE template0"
  for part in schema images data; do
    [[ -f $sql_dir/$part.sql.gz ]] || die "missing $sql_dir/$part.sql.gz (dpkg -L zabbix-server-pgsql)"
    zcat "$sql_dir/$part.sql.gz"
  done | PGPASSWORD=$db_password psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$(pg_port)" \
    -U "$db_user" -d "$db_name" >/dev/null
  # The shipped host "Zabbix server" polls an agent that is not there and would raise problems
  # of its own; the tests see only what the relay provisions.
  as_postgres -d "$db_name" -c "UPDATE hosts SET status = 1 WHERE host = 'Zabbix server'"
  as_postgres -d postgres -c "COMMENT ON DATABASE $db_name IS '$import_mark'"
}

write_frontend_config() {
  # Debian's front end reads /etc/zabbix/zabbix.conf.php.
  local conf=/etc/zabbix/zabbix.conf.php
  install -d /etc/zabbix
  cat >"$conf.new" <<PHP
<?php
// Written by solbrane's tests/zabbix/zabbix_env.sh.
\$DB['TYPE']           = 'POSTGRESQL';
\$DB['SERVER']         = '127.0.0.1';
\$DB['PORT']           = '$(pg_port)';
\$DB['DATABASE']       = '$db_name';
\$DB['USER']           = '$db_user';
\$DB['PASSWORD']       = '$db_password';
\$DB['SCHEMA']         = '';
\$DB['ENCRYPTION']     = false;
\$DB['KEY_FILE']       = '';
\$DB['CERT_FILE']      = '';
\$DB['CA_FILE']        = '';
\$DB['VERIFY_HOST']    = false;
\$DB['CIPHER_LIST']    = '';
\$DB['VAULT_URL']      = '';
\$DB['VAULT_DB_PATH']  = '';
\$DB['VAULT_TOKEN']    = '';
\$DB['DOUBLE_IEEE754'] = true;
\$ZBX_SERVER           = '127.0.0.1';
\$ZBX_SERVER_PORT      = '$server_port';
\$ZBX_SERVER_NAME      = 'solbrane tests';
\$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
PHP
  chown root:www-data "$conf.new"
  chmod 0640 "$conf.new"
  mv "$conf.new" "$conf"
}

php_fpm_binary() { find /usr/sbin -maxdepth 1 -name 'php-fpm*' | sort -V | tail -n 1; }

start_php_fpm() {
  cat >"$dir/php-fpm.conf" <<CONF
[global]
pid = $dir/php-fpm.pid
error_log = $dir/php-fpm.log

[zabbix]
user = www-data
group = www-data
listen = $dir/php-fpm.sock
listen.owner = www-data
listen.group = www-data
listen.mode = 0660
pm = static
pm.max_children = 4
php_admin_value[date.timezone] = UTC
php_admin_value[post_max_size] = 16M
php_admin_value[upload_max_filesize] = 2M
php_admin_value[max_execution_time] = 300
php_admin_value[max_input_time] = 300
php_admin_value[memory_limit] = 256M
CONF
  local binary
  binary=$(php_fpm_binary)
  [[ -x $binary ]] || die "no php-fpm binary in /usr/sbin"
  "$binary" -t -y "$dir/php-fpm.conf" 2>/dev/null || "$binary" -t -y "$dir/php-fpm.conf"
  if pid_alive "$dir/php-fpm.pid"; then
    kill -USR2 "$(cat "$dir/php-fpm.pid")" # reload the pool as written now
  else
    log "starting php-fpm"
    rm -f "$dir/php-fpm.pid"
    "$binary" -y "$dir/php-fpm.conf" -D 9>&-
  fi
}

start_nginx() {
  install -d -o www-data -g www-data "$dir/nginx"
  cat >"$dir/nginx.conf" <<CONF
user www-data;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $dir/nginx/body;
  fastcgi_temp_path $dir/nginx/fastcgi;
  proxy_temp_path $dir/nginx/proxy;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:$web_port;
    root /usr/share/zabbix;
    index index.php;
    location ~ \.php\$ {
      try_files \$uri =404;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_read_timeout 300s;
      fastcgi_pass unix:$dir/php-fpm.sock;
    }
  }
}
CONF
  nginx -q -t -c "$dir/nginx.conf"
  if pid_alive "$dir/nginx.pid"; then
    local output
    output=$(nginx -c "$dir/nginx.conf" -s reload 2>&1) || die "nginx reload: $output"
  else
    log "starting nginx on 127.0.0.1:$web_port"
    rm -f "$dir/nginx.pid"
    nginx -c "$dir/nginx.conf" 9>&-
  fi
}

start_zabbix_server() {
  install -d -o zabbix -g zabbix "$dir/zabbix"
  # Quick start-up and a configuration cache refreshed every few seconds, so what the relay
  # provisions is polled soon; housekeeping is off, a test database never grows old.
  cat >"$dir/zabbix_server.conf.new" <<CONF
ListenIP=127.0.0.1
ListenPort=$server_port
LogFile=$dir/zabbix/zabbix_server.log
LogFileSize=10
PidFile=$dir/zabbix/zabbix_server.pid
SocketDir=$dir/zabbix
DBHost=127.0.0.1
DBPort=$(pg_port)
DBName=$db_name
DBUser=$db_user
DBPassword=$db_password
CacheUpdateFrequency=5
HousekeepingFrequency=0
ProblemHousekeepingFrequency=60
StartPollers=2
StartPreprocessors=2
StartHistoryPollers=1
StartTrappers=2
StartPingers=1
StartDiscoverers=1
StartHTTPPollers=2
StartTimers=1
StartEscalators=1
StartAlerters=1
StartDBSyncers=2
StartLLDProcessors=2
StartProxyPollers=0
StartODBCPollers=0
StartReportWriters=0
Timeout=4
FpingLocation=/usr/bin/fping
StatsAllowedIP=127.0.0.1
CONF
  # The server reads its configuration only when it starts: a changed one means a restart.
  if cmp -s "$dir/zabbix_server.conf.new" "$dir/zabbix_server.conf"; then
    rm -f "$dir/zabbix_server.conf.new"
    pid_alive "$dir/zabbix/zabbix_server.pid" && return
  else
    mv -f "$dir/zabbix_server.conf.new" "$dir/zabbix_server.conf"
    stop_pid "$dir/zabbix/zabbix_server.pid" zabbix_server
  fi
  log "starting zabbix_server"
  rm -f "$dir/zabbix/zabbix_server.pid" # stale: its process is gone
  local server_log=$dir/zabbix/zabbix_server.log
  # Only this start's lines tell whether it came up.
  [[ -f $server_log ]] && mv -f "$server_log" "$server_log.previous"
  zabbix_server -c "$dir/zabbix_server.conf" 9>&-
  local waited=0
  until grep -q 'server #0 started' "$server_log" 2>/dev/null; do
    # The daemon writes its pid file a moment after the launcher returns.
    local gone=0
    ((waited >= 5)) && ! pid_alive "$dir/zabbix/zabbix_server.pid" && gone=1
    if ((gone || waited >= start_timeout)); then
      tail -n 20 "$server_log" >&2 || true
      die "zabbix_server did not start (log: $server_log)"
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

wait_for_api() {
  local waited=0
  until api_answers; do
    if ((waited >= start_timeout)); then
      tail -n 20 "$dir/nginx-error.log" "$dir/php-fpm.log" >&2 2>/dev/null || true
      die "no answer to user.login at $api_url after ${start_timeout}s"
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

stop_pid() { # pid file, name, signal
  local file=$1 name=$2 signal=${3:-TERM} waited=0
  pid_alive "$file" || return 0
  log "stopping $name"
  local pid
  pid=$(cat "$file")
  kill "-$signal" "$pid"
  while kill -0 "$pid" 2>/dev/null && ((waited < 300)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -0 "$pid" 2>/dev/null && die "$name (pid $pid) did not stop"
  rm -f "$file"
}

stop_all() {
  stop_pid "$dir/zabbix/zabbix_server.pid" zabbix_server
  stop_pid "$dir/nginx.pid" nginx QUIT
  stop_pid "$dir/php-fpm.pid" php-fpm QUIT
  if [[ -e $dir/postgresql.started ]]; then
    find_cluster
    if pg_running; then
      log "stopping PostgreSQL $pg_version/$pg_cluster"
      pg_ctlcluster "$pg_version" "$pg_cluster" stop -m fast
    fi
    rm -f "$dir/postgresql.started"
  fi
}

[[ $(id -u) == 0 ]] || die "run as root"
# One start or stop at a time (two test runs may ask together); status needs no lock. The
# daemons are started with the lock's descriptor closed, or they would hold it for good.
if [[ ${1:-start} != status ]]; then
  mkdir -p /run/lock
  exec 9>/run/lock/solbrane-zabbix-env.lock
  flock -w "$start_timeout" 9 || die "another zabbix_env.sh kept the lock for ${start_timeout}s"
fi

case ${1:-start} in
start)
  install_packages
  install -d -m 0755 "$dir"
  start_postgresql
  prepare_database
  write_frontend_config
  start_zabbix_server
  start_php_fpm
  start_nginx
  wait_for_api
  echo "$api_url"
  ;;
status)
  api_answers
  ;;
stop)
  stop_all
  ;;
*)
  die "usage: $0 [start|status|stop]"
  ;;
esac
