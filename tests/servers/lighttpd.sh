#!/usr/bin/env bash
# Smoke test: folderview behind lighttpd, on a config and port of its own: as CGI with mod_cgi and
# mod_alias, or with --fastcgi resident behind mod_fastcgi, started by lighttpd (bin-path).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
"$repo/scripts/ensure-packages" lighttpd curl cmake g++ make python3 >/dev/null
site_setup
if [[ ${1:-} = --fastcgi ]]; then
    modules='"mod_staticfile"' config=$(doc_config fastcgi.md lighttpd) name="lighttpd mod_fastcgi"
else
    modules='"mod_access", "mod_alias", "mod_cgi", "mod_staticfile"'
    config=$(doc_config lighttpd.md lighttpd) name=lighttpd
fi

cat > "$run/lighttpd.conf" <<CONF
server.modules = ($modules)
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$tree"
server.pid-file = "$run/lighttpd.pid"
server.errorlog = "$run/lighttpd-error.log"
# Where a CGI program's standard error goes (lighttpd's own standard error otherwise).
server.breakagelog = "$run/lighttpd-cgi-error.log"
mimetype.assign = (".htm" => "text/html", ".txt" => "text/plain", ".gif" => "image/gif")
$config
$(doc_config ../README.md lighttpd-hide)
CONF

setsid lighttpd -D -f "$run/lighttpd.conf" &
started $!
wait_for "http://127.0.0.1:$port/files/index.htm"
smoke "http://127.0.0.1:$port"
hidden_refused
if [[ ${1:-} = --fastcgi ]]; then problem_logged "$run/lighttpd-error.log"; else problem_logged "$run/lighttpd-cgi-error.log"; fi
report "$name"
