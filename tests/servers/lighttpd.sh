#!/usr/bin/env bash
# Smoke test: folderview behind lighttpd with mod_cgi and mod_alias, on a config and port of its own.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
"$repo/scripts/ensure-packages" lighttpd curl cmake g++ make python3 >/dev/null
site_setup

cat > "$run/lighttpd.conf" <<CONF
server.modules = ("mod_access", "mod_alias", "mod_cgi", "mod_staticfile")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$tree"
server.pid-file = "$run/lighttpd.pid"
server.errorlog = "$run/lighttpd-error.log"
mimetype.assign = (".htm" => "text/html", ".txt" => "text/plain", ".gif" => "image/gif")
$(doc_config lighttpd.md lighttpd)
CONF

setsid lighttpd -D -f "$run/lighttpd.conf" &
started $!
wait_for "http://127.0.0.1:$port/files/index.htm"
smoke "http://127.0.0.1:$port"
report lighttpd
