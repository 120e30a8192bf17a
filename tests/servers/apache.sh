#!/usr/bin/env bash
# Smoke test: folderview behind Apache, on a config and port of its own: as CGI with ScriptAlias
# and Alias, or with --fastcgi resident on a Unix socket of its own behind mod_proxy_fcgi.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
"$repo/scripts/ensure-packages" apache2 curl cmake g++ make python3 >/dev/null
modules_dir=/usr/lib/apache2/modules
site_setup
if [[ ${1:-} = --fastcgi ]]; then
    start_resident
    handler="LoadModule proxy_module $modules_dir/mod_proxy.so
LoadModule proxy_fcgi_module $modules_dir/mod_proxy_fcgi.so"
    config=$(doc_config fastcgi.md apache) name="apache mod_proxy_fcgi"
else
    handler="LoadModule cgi_module $modules_dir/mod_cgi.so"
    config=$(doc_config apache.md apache) name=apache
fi

user=""
# Apache will not serve as root; its children take this user instead.
[[ $(id -u) -eq 0 ]] && user="User www-data
Group www-data"
cat > "$run/apache.conf" <<CONF
ServerRoot "$run"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$run/apache.pid"
DefaultRuntimeDir "$run"
ErrorLog "$run/apache-error.log"
$user
LoadModule mpm_prefork_module $modules_dir/mod_mpm_prefork.so
LoadModule authz_core_module $modules_dir/mod_authz_core.so
LoadModule alias_module $modules_dir/mod_alias.so
LoadModule mime_module $modules_dir/mod_mime.so
LoadModule env_module $modules_dir/mod_env.so
$handler
TypesConfig /etc/mime.types
DocumentRoot "$run/tree"

$config
CONF

# Apache ends by signalling its whole process group; it gets one of its own.
setsid apache2 -f "$run/apache.conf" -DFOREGROUND &
started $!
wait_for "http://127.0.0.1:$port/files/index.htm"
smoke "http://127.0.0.1:$port"
report "$name"
