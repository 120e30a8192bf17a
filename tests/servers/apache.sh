#!/usr/bin/env bash
# Smoke test: folderview behind Apache, on a config and port of its own: as CGI with ScriptAlias
# and Alias under the prefork MPM and mod_cgi; with --cgid under the event MPM and mod_cgid
# (Debian's default), where a reply must also come whole when the program leaves the body unread;
# or with --fastcgi resident on a Unix socket of its own behind mod_proxy_fcgi.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
"$repo/scripts/ensure-packages" apache2 curl cmake g++ make python3 >/dev/null
modules_dir=/usr/lib/apache2/modules
site_setup
mpm=prefork
if [[ ${1:-} = --fastcgi ]]; then
    start_resident
    handler="LoadModule proxy_module $modules_dir/mod_proxy.so
LoadModule proxy_fcgi_module $modules_dir/mod_proxy_fcgi.so
LoadModule reqtimeout_module $modules_dir/mod_reqtimeout.so"
    # The connections to the program kept and reused, as the program allows.
    config="$(doc_config fastcgi.md apache)
<Proxy \"unix:$run/folderview.sock|fcgi://localhost/\">
    ProxySet enablereuse=on
</Proxy>" name="apache mod_proxy_fcgi"
elif [[ ${1:-} = --cgid ]]; then
    mpm=event
    handler="LoadModule cgid_module $modules_dir/mod_cgid.so
ScriptSock \"$run/cgid.sock\""
    config=$(doc_config apache.md apache) name="apache mod_cgid"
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
LoadModule mpm_${mpm}_module $modules_dir/mod_mpm_${mpm}.so
LoadModule authz_core_module $modules_dir/mod_authz_core.so
LoadModule alias_module $modules_dir/mod_alias.so
LoadModule mime_module $modules_dir/mod_mime.so
LoadModule env_module $modules_dir/mod_env.so
$handler
TypesConfig /etc/mime.types
DocumentRoot "$run/tree"

$config
$(doc_config ../README.md apache-hide)
CONF

# Apache ends by signalling its whole process group; it gets one of its own.
setsid apache2 -f "$run/apache.conf" -DFOREGROUND &
started $!
wait_for "http://127.0.0.1:$port/files/index.htm"
smoke "http://127.0.0.1:$port"
hidden_refused
if [[ ${1:-} = --fastcgi ]]; then
    # Slow bodies pass through mod_proxy_fcgi to the program: they must hold up no other request.
    check "pages answered within a second while 4 clients post 100 MB slowly" \
        python3 "$repo/tests/servers/slow_posts.py" "http://127.0.0.1:$port/cgi-bin/folderview.cgi" 4 6
    # So do a client's pace of reading and a long line: neither may hold a worker.
    long_replies_setup
    check "pages answered within a second beside stalled readers of a 24 MB text and long lines" \
        python3 "$repo/tests/servers/slow_replies.py" "http://127.0.0.1:$port/cgi-bin/folderview.cgi" \
          'SELECT_PATH=%5Clarge.txt&FLAG=1' 2 6
    mixed_load "http://127.0.0.1:$port" "$run/apache-error.log"
fi
if [[ ${1:-} = --cgid ]]; then body_left_unread "http://127.0.0.1:$port"; fi
problem_logged "$run/apache-error.log"
report "$name"
