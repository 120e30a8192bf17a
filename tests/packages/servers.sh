# The web servers of the Debian package test: port 80 taken from the system's servers and given
# back, what a browser sees through each snippet, and the problem line in the log the docs name.
# Sourced by scripts/test-packages after tests/packages/debian.sh's paths; uses its fail, step,
# run and cleanups.

base=http://127.0.0.1  # the server under test

sjis() { printf '%s' "$1" | iconv -f UTF-8 -t CP932; }

# An HTTP status and content type from the server under test; the body goes to $run/body.
fetch() {
    curl -sS -o "$run/body" -w '%{http_code} %{content_type}' "$base$1"
}

expect_status() {
    local path=$1 want=$2 got
    got=$(fetch "$path")
    [ "${got%% *}" = "$want" ] || fail "$path: status ${got%% *}, expected $want"
}

# What a browser sees of the installed program through the server that is running.
check_site() {
    local server=$1 got
    got=$(fetch /cgi-bin/folderview.cgi)
    [ "$got" = "200 text/html; charset=Shift_JIS" ] || fail "$server: the folder page: $got"
    grep -q "^<HTML>" "$run/body" || fail "$server: no page: $(head -c 200 "$run/body")"
    grep -qF "$(sjis 'ドキュメント')" "$run/body" || fail "$server: the demo tree is not shown"
    grep -qF "#FFFFEE" "$run/body" || fail "$server: the changed settings are not used"
    got=$(fetch '/cgi-bin/folderview.cgi?IMAGE=folder.gif')
    [ "$got" = "200 image/gif" ] || fail "$server: the icon: $got"
    cmp -s "$run/body" /usr/share/folderview/IMAGES/folder.gif || fail "$server: the icon's bytes"
    got=$(fetch /files/sunny.gif)
    [ "${got%% *}" = 200 ] || fail "$server: a picture under FILE_URL: $got"
    cmp -s "$run/body" "$tree/sunny.gif" || fail "$server: the picture's bytes"
    # The settings file, by every address that leads to it, and a settings file of the tree.
    for path in /cgi-bin/folderview.env /cgi-bin/folderview%2Eenv /files/sample.env \
        /files/sample%2eenv; do
        got=$(fetch "$path")
        [ "${got%% *}" = 403 ] || [ "${got%% *}" = 404 ] || fail "$server: $path is sent: $got"
        ! grep -q FILE_PATH "$run/body" || fail "$server: $path shows the settings"
    done
    check_download "$server"
}

# The folder download (ZIP_DOWNLOAD=1 among the administrator's edits) arrives with its
# Content-Length, which a browser shows the progress with, and whole.
check_download() {
    local server=$1 length
    curl -sS -D "$run/head" -o "$run/body" --data 'SELECT_PATH=&FORMAT=zip' \
        "$base/cgi-bin/folderview.cgi" || fail "$server: the folder download"
    length=$(tr -d '\r' <"$run/head" | sed -n 's/^content-length: *//ip' | tail -1)
    [ -n "$length" ] || fail "$server: the folder download has no Content-Length: $(tr -d '\r' <"$run/head")"
    [ "$length" = "$(stat -c %s "$run/body")" ] || fail "$server: Content-Length $length for $(stat -c %s "$run/body") bytes"
    python3 -m zipfile -t "$run/body" >/dev/null || fail "$server: the download is no whole archive"
}

# A FILE_PATH that names nothing: the page still comes (an empty tree), and the program's line
# that names the cause is in the log that the docs name for that server. The settings file is put
# back afterwards.
expect_problem_logged() {
    local server=$1 log=$2 got
    cp "$conffile" "$run/conffile.kept"
    sed -i "s|^FILE_PATH=.*|FILE_PATH=$run/gone|" "$conffile"
    got=$(fetch /cgi-bin/folderview.cgi)
    [ "${got%% *}" = 200 ] || fail "$server: a FILE_PATH that names nothing: $got"
    local line="folderview: FILE_PATH \"$run/gone\" cannot be read as a folder: No such file or directory"
    for _ in $(seq 50); do grep -qF "$line" "$log" 2>/dev/null && break; sleep 0.1; done
    grep -qF "$line" "$log" || fail "$server: no problem line in $log: $(tail -5 "$log" 2>&1)"
    cat "$run/conffile.kept" >"$conffile"  # the same file, as an editor would keep it
}

# ---------------------------------------------------------------- the system's servers

apache_pid=/run/apache2/apache2.pid
lighttpd_pid=/run/lighttpd.pid
nginx_pid=/run/nginx.pid
# Whether the pid file names a live process of that server (a pid file may outlive its process).
running() { [ -s "$1" ] && grep -qx "$2" "/proc/$(cat "$1" 2>/dev/null)/comm" 2>/dev/null; }
port_busy() { (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; }
wait_port() { for _ in $(seq 100); do port_busy && return 0; sleep 0.1; done; fail "nothing answers on port 80"; }
wait_gone() { for _ in $(seq 100); do running "$1" "$2" || return 0; sleep 0.1; done; fail "$2 does not end"; }
start_apache() {
    apache2ctl configtest >/dev/null 2>&1 || fail "apache2: $(apache2ctl configtest 2>&1)"
    apache2ctl start 2>/dev/null
    wait_port
}
stop_apache() {
    running "$apache_pid" apache2 || return 0
    apache2ctl stop 2>/dev/null
    wait_gone "$apache_pid" apache2
}
start_lighttpd() {
    lighttpd -tt -f /etc/lighttpd/lighttpd.conf || fail "lighttpd: configuration"
    lighttpd -f /etc/lighttpd/lighttpd.conf
    wait_port
}
stop_lighttpd() {
    running "$lighttpd_pid" lighttpd || return 0
    kill "$(cat "$lighttpd_pid")"
    wait_gone "$lighttpd_pid" lighttpd
}
apache_graceful() {
    apache2ctl graceful 2>/dev/null
    sleep 1
}

# Port 80 for this run. A fresh machine may run any of the three servers already (each package's
# postinst starts its server where nothing forbids it, the first to come holding the port): each
# that runs is stopped, through systemd where systemd runs it, and started again the same way at
# the end.
take_port_80() {
    local name pid
    for name in apache2 lighttpd nginx; do
        pid="${name%2}_pid"
        if [ -d /run/systemd/system ] && systemctl is-active --quiet "$name"; then
            systemctl stop "$name"
            cleanups+=("systemctl start $name")
        elif running "${!pid}" "$name"; then
            kill "$(cat "${!pid}")"
            wait_gone "${!pid}" "$name"
            cleanups+=("service $name start >/dev/null 2>&1")
        fi
    done
    cleanups+=("[ -s $lighttpd_pid ] || rm -f $lighttpd_pid")
    cleanups+=("stop_lighttpd")
    cleanups+=("stop_apache")
    ! port_busy || fail "port 80 is in use by another server: $(ss -Hltnp 'sport = :80' 2>/dev/null)"
}

# ---------------------------------------------------------------- nginx, a server of the test's own

# An nginx on a free port in DIR whose server block includes SNIPPET; its error log is the
# system's, where the docs send the administrator. Sets base to it and own_nginx to its pid.
start_own_nginx() {
    local dir=$1 snippet=$2 port
    port=$(scripts/free-port)
    rm -rf "$dir"
    mkdir -p "$dir/empty" /var/log/nginx
    cp /etc/nginx/fastcgi_params "$dir/"  # the snippets' include, beside the configuration
    cat >"$dir/nginx.conf" <<CONF
daemon off;
user www-data;
worker_processes 1;
pid $dir/nginx.pid;
error_log /var/log/nginx/error.log;
events { }
http {
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path $dir/body;
    fastcgi_temp_path $dir/fastcgi;
    proxy_temp_path $dir/proxy;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port;
        root $dir/empty;
        include $snippet;
    }
}
CONF
    nginx -t -q -p "$dir" -c "$dir/nginx.conf" || fail "nginx: $snippet does not load"
    # nginx ends by signalling its whole process group; it gets one of its own.
    setsid nginx -p "$dir" -c "$dir/nginx.conf" </dev/null &
    own_nginx=$!
    cleanups+=("kill $own_nginx 2>/dev/null")
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    base="http://127.0.0.1:$port"
}

# Runs the checks named after the server's label against the server started last, then stops it.
on_own_server() {
    local label=$1 pids=$2 result=0
    shift 2
    ("$@") || result=1
    base=http://127.0.0.1
    kill $pids 2>/dev/null || true
    wait $pids 2>/dev/null || true
    [ "$result" = 0 ] || fail "$label: see above"
}

# The nginx snippet as installed and edited, on an nginx of this run with an fcgiwrap of its own,
# started as Debian starts it (-f: the program's standard error goes to nginx): the snippet's
# socket is the system's, which this test leaves alone.
try_nginx() {
    step "nginx: the installed snippet"
    local socket="$run/fcgiwrap.sock" fcgiwrap
    mkdir -p "$run/nginx-cgi"
    sed "s|unix:/run/fcgiwrap.socket|unix:$socket|" "$nginx_snippet" >"$run/nginx-cgi/folderview.conf"
    grep -q "unix:$socket" "$run/nginx-cgi/folderview.conf" || fail "nginx: the snippet names no fcgiwrap socket"
    # fcgiwrap ends by signalling its whole process group; it gets one of its own.
    setsid fcgiwrap -f -s "unix:$socket" </dev/null >/dev/null 2>&1 &
    fcgiwrap=$!
    cleanups+=("kill $fcgiwrap 2>/dev/null")
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
    chmod 666 "$socket"  # nginx's workers run as www-data
    start_own_nginx "$run/nginx" "$run/nginx-cgi/folderview.conf"
    on_own_server nginx "$fcgiwrap $own_nginx" nginx_checks nginx
}
nginx_checks() {
    check_site "$1"
    expect_problem_logged "$1" /var/log/nginx/error.log
}

# nginx with the packaged resident snippet, on a port of its own, passing to the packaged socket.
try_nginx_resident() {
    step "nginx, resident: the installed snippet"
    start_own_nginx "$run/nginx-resident" "$nginx_resident_snippet"
    on_own_server "nginx, resident" "$own_nginx" nginx_checks "nginx, resident"
}

# ---------------------------------------------------------------- Apache and lighttpd variations

# Apache with the packaged resident snippet in place of the CGI one, then back.
try_apache_resident() {
    step "apache2, resident: the installed snippet"
    local proxy_was=0
    a2query -q -m proxy_fcgi && proxy_was=1
    a2enmod -q proxy_fcgi >/dev/null
    a2disconf -q folderview >/dev/null
    a2enconf -q folderview-fastcgi >/dev/null
    cleanups+=("a2disconf -q folderview-fastcgi >/dev/null 2>&1 || true; [ $proxy_was = 1 ] || a2dismod -q -p proxy_fcgi >/dev/null")
    apache2ctl configtest >/dev/null 2>&1 || fail "apache2, resident: $(apache2ctl configtest 2>&1)"
    apache_graceful
    check_site "apache2, resident"
    expect_problem_logged "apache2, resident" /var/log/apache2/error.log
    a2disconf -q folderview-fastcgi >/dev/null
    a2enconf -q folderview >/dev/null
    [ "$proxy_was" = 1 ] || a2dismod -q -p proxy_fcgi >/dev/null
    apache_graceful
}

# The Apache snippet without Debian's serve-cgi-bin.conf, which grants all of /usr/lib/cgi-bin.
without_debian_cgi_bin() {
    local link=/etc/apache2/conf-enabled/serve-cgi-bin.conf target
    [ -L "$link" ] || return 0
    step "apache2: without Debian's /cgi-bin/ mapping"
    target=$(readlink "$link")
    rm "$link"
    cleanups+=("[ -L $link ] || ln -s $target $link")
    apache_graceful
    check_site apache2
    ln -s "$target" "$link"
    apache_graceful
}

# The lighttpd snippet beside Debian's 10-cgi.conf, which runs every file of /usr/lib/cgi-bin,
# the settings file's link among them.
with_debian_cgi() {
    local link=/etc/lighttpd/conf-enabled/10-cgi.conf
    [ -e "$link" ] && return 0
    step "lighttpd: with Debian's 10-cgi"
    ln -s ../conf-available/10-cgi.conf "$link"
    cleanups+=("rm -f $link")
    stop_lighttpd
    start_lighttpd
    check_site lighttpd
    rm "$link"
    stop_lighttpd
    start_lighttpd
}

# docs/fastcgi.md's lighttpd block as written (the tree's path made this run's) in place of the
# packaged CGI snippet, from a clean start: /run emptied as a boot empties it, and lighttpd started
# as the system starts it (its init script, or systemd after tmpfiles.d has run as at boot).
try_lighttpd_resident() {
    step "lighttpd, resident: the block of fastcgi.md, from a clean start"
    local block=/etc/lighttpd/conf-enabled/50-folderview-resident.conf
    awk '$0 == "```lighttpd" { on = 1; next } on && /^```/ { exit } on' docs/fastcgi.md |
        sed "s|/srv/share|$tree|g" >"$run/block.conf"
    grep -q '"bin-path"' "$run/block.conf" || fail "no lighttpd block with bin-path in docs/fastcgi.md"
    lighty-disable-mod folderview >/dev/null
    cp "$run/block.conf" "$block"
    cleanups+=("rm -f $block")
    stop_lighttpd
    rm -rf /run/lighttpd
    [ ! -d /run/systemd/system ] || systemd-tmpfiles --create lighttpd.tmpfile.conf
    service lighttpd start >"$run/service.log" 2>&1 ||
        fail "lighttpd, resident: service lighttpd start: $(cat "$run/service.log"; tail -3 /var/log/lighttpd/error.log)"
    wait_port
    check_site "lighttpd, resident"
    expect_problem_logged "lighttpd, resident" /var/log/lighttpd/error.log
    service lighttpd stop >/dev/null 2>&1
    wait_gone "$lighttpd_pid" lighttpd
    rm "$block"
    lighty-enable-mod folderview >/dev/null
    start_lighttpd
}
