#!/usr/bin/env bash
# Smoke test: folderview behind nginx: run as CGI by fcgiwrap over a socket of the run, or with
# --fastcgi resident on a Unix socket of its own behind fastcgi_pass.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
"$repo/scripts/ensure-packages" nginx fcgiwrap curl cmake g++ make python3 >/dev/null
site_setup

if [[ ${1:-} = --fastcgi ]]; then
    start_resident
    upstream=$(doc_config fastcgi.md nginx-upstream) config=$(doc_config fastcgi.md nginx)
    name="nginx fastcgi_pass"
else
    # fcgiwrap ends by signalling its whole process group; it gets one of its own.
    # The program's standard error goes where fcgiwrap's goes (the journal under Debian's unit).
    setsid fcgiwrap -s "unix:$run/fcgiwrap.sock" 2>>"$run/fcgiwrap-error.log" &
    started $!
    for ((i = 0; i < 100; i++)); do [[ -S $run/fcgiwrap.sock ]] && break; sleep 0.1; done
    # nginx's workers run as another user than the one that made the socket.
    chmod 666 "$run/fcgiwrap.sock"
    upstream="" config=$(doc_config nginx.md nginx) name=nginx
fi

mkdir -p "$run/nginx"
cp /etc/nginx/fastcgi_params "$run/fastcgi_params"
cat > "$run/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $run/nginx.pid;
error_log $run/nginx-error.log;
events { }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path $run/nginx/body;
  fastcgi_temp_path $run/nginx/fastcgi;
  proxy_temp_path $run/nginx/proxy;
  uwsgi_temp_path $run/nginx/uwsgi;
  scgi_temp_path $run/nginx/scgi;
$upstream
  server {
    listen 127.0.0.1:$port;
$config
$(doc_config ../README.md nginx-hide)
  }
}
CONF

setsid nginx -p "$run/nginx" -e "$run/nginx-error.log" -c "$run/nginx.conf" &
started $!
wait_for "http://127.0.0.1:$port/files/index.htm"
smoke "http://127.0.0.1:$port"
hidden_refused
if [[ ${1:-} = --fastcgi ]]; then
    # Downloads leave the program's worker; the kept upstream connections must all go on.
    long_replies_setup
    # nginx takes a reply at once into its fastcgi_temp, whatever its client reads.
    check "pages answered within a second beside stalled readers of a 24 MB text" \
        python3 "$repo/tests/servers/slow_replies.py" "http://127.0.0.1:$port/cgi-bin/folderview.cgi" \
          'SELECT_PATH=%5Clarge.txt&FLAG=1' 2 6 --readers-only
    mixed_load "http://127.0.0.1:$port" "$run/nginx-error.log"
    problem_logged "$run/nginx-error.log"
else
    problem_logged "$run/fcgiwrap-error.log"
fi
report "$name"
