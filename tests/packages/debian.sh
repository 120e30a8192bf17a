# The Debian package tried as an administrator would: built twice (this version and the next),
# checked, then installed, set up, browsed, reinstalled, upgraded, removed and purged with Apache
# and again with lighttpd on port 80. Sourced by scripts/test-packages (test_debian), with
# tests/packages/servers.sh; uses its fail, step, run, cleanups and version.

# The demo tree where the web server's user can read it, and the settings that name it.
tree="$run/share"
conffile=/etc/folderview/folderview.env
apache_snippet=/etc/apache2/conf-available/folderview.conf
apache_resident_snippet=/etc/apache2/conf-available/folderview-fastcgi.conf
lighttpd_snippet=/etc/lighttpd/conf-available/50-folderview.conf
nginx_snippet=/etc/nginx/snippets/folderview.conf
nginx_resident_snippet=/etc/nginx/snippets/folderview-fastcgi.conf
resident_socket=/run/folderview/folderview.sock
resident_pidfile=/run/folderview/folderview.pid
resident_log=/var/log/folderview.log  # fastcgi.md's, for a pool started without systemd
breakage_log=/var/log/lighttpd/breakage.log  # the line the lighttpd snippet offers
service_unit=/lib/systemd/system/folderview.service
marker='BGCOLOR=#FFFFEE'  # the administrator's change to the settings file

conffiles=("$conffile" "$apache_snippet" "$apache_resident_snippet" "$lighttpd_snippet"
    "$nginx_snippet" "$nginx_resident_snippet")

# The administrator's edits: the folder to browse, named in the settings and in each snippet by
# the package's command; a change of a setting and the folder download by hand; lighttpd's log of
# CGI programs' standard error, as the snippet offers.
edit_conffiles() {
    folderview-setup "$tree" /files >"$run/setup.log" 2>&1 || fail "folderview-setup: $(cat "$run/setup.log")"
    grep -qx "FILE_PATH=$tree"$'\r' "$conffile" || fail "folderview-setup: no FILE_PATH=$tree in $conffile"
    grep -qx "Define FOLDERVIEW_FILE_PATH $tree" "$apache_resident_snippet" ||
        fail "folderview-setup: $apache_resident_snippet does not name $tree"
    grep -qx "    alias $tree/;" "$nginx_resident_snippet" ||
        fail "folderview-setup: $nginx_resident_snippet does not name $tree"
    sed -i "s|^BGCOLOR=.*|$marker|" "$conffile"
    printf 'ZIP_DOWNLOAD=1\r\n' >>"$conffile"
    sed -i "s|^#\(server.breakagelog = \"$breakage_log\"\)$|\1|" "$lighttpd_snippet"
    grep -q "^server.breakagelog = " "$lighttpd_snippet" || fail "$lighttpd_snippet offers no server.breakagelog"
    local file
    for file in "${conffiles[@]}"; do
        mkdir -p "$run/edited$(dirname "$file")"
        cp "$file" "$run/edited$file"
    done
}

expect_edits_kept() {
    local when=$1 file
    for file in "${conffiles[@]}"; do
        cmp -s "$file" "$run/edited$file" || fail "$when: $file lost its changes"
    done
}

installed_version() { dpkg-query -W -f='${Status} ${Version}' folderview 2>/dev/null || true; }
# The hash of the file as shipped that dpkg records for a conffile of the package.
recorded_hash() { dpkg-query -W -f='${Conffiles}\n' folderview | awk -v f="$1" '$1 == f { print $2 }'; }
md5() { md5sum <"$1" | cut -d' ' -f1; }

# The upgrade over a settings file that the administrator and the new version both changed, with
# no one to answer dpkg's question. What dpkg does then is the site's choice (dpkg.cfg): it stops
# at the question on end of input, or keeps the administrator's file without asking
# (force-confold, or force-confdef, whose default is to keep it), or takes the new one
# (force-confnew). Which of them it took is read from the files it leaves, its record and its exit
# status, not from the wording of its messages, and said; upgrade_path names it.
upgrade_without_answer() {
    local log=$1 status=0
    dpkg -i "$next_deb" </dev/null >"$log" 2>&1 || status=$?
    if [ "$status" != 0 ]; then
        upgrade_path=stopped
        [ "$(installed_version)" != "install ok installed $next_version" ] ||
            fail "upgrade: dpkg failed ($status) yet reports the new version configured"
        grep -q "^ROOT_NAME=next" "$conffile.dpkg-new" 2>/dev/null ||
            fail "upgrade failed, not at the question over $conffile: $(cat "$log")"
        expect_edits_kept "upgrade stopped at the question"
        echo "   dpkg stopped at the question (the site default asks): unpacked, not configured ($(installed_version)), the new file waiting as .dpkg-new"
    elif grep -q "^ROOT_NAME=next" "$conffile" && cmp -s "$conffile.dpkg-old" "$run/edited$conffile"; then
        upgrade_path=replaced
        [ "$(recorded_hash "$conffile")" = "$(md5 "$conffile")" ] ||
            fail "upgrade: dpkg's record of $conffile is not the new file"
        echo "   dpkg took the new file without asking (the site default is force-confnew): the edits wait as .dpkg-old; the run with --force-confold cannot be seen here"
        mv "$conffile.dpkg-old" "$conffile"  # as the administrator would bring them back
        [ "$(installed_version)" = "install ok installed $next_version" ] || fail "not upgraded: $(installed_version)"
    else
        upgrade_path=kept
        expect_upgraded_keeping "upgrade without an answer"
        echo "   dpkg kept $conffile without asking (the site default is force-confold or force-confdef): the new file is beside it as .dpkg-dist"
    fi
}

# The new version configured, the administrator's files as they were, the package's new settings
# file beside them, and dpkg's record the new file as shipped (what the next upgrade compares).
expect_upgraded_keeping() {
    local when=$1
    [ "$(installed_version)" = "install ok installed $next_version" ] || fail "$when: not upgraded: $(installed_version)"
    expect_edits_kept "$when"
    grep -q "^ROOT_NAME=next" "$conffile.dpkg-dist" 2>/dev/null ||
        fail "$when: the new settings file is not beside the kept one as $conffile.dpkg-dist"
    [ ! -e "$conffile.dpkg-new" ] || fail "$when: $conffile.dpkg-new is left"
    [ "$(recorded_hash "$conffile")" = "$(md5 "$conffile.dpkg-dist")" ] ||
        fail "$when: dpkg's record of $conffile is not the new file as shipped"
}

# Everything the package put on the disk, the links that enabling its snippets made, and what a
# resident pool started as the docs say leaves.
expect_purged() {
    local server=$1 path
    [ -z "$(installed_version | grep -v not-installed)" ] || fail "$server: still known to dpkg"
    while read -r path; do
        # Folders of other packages stay, and so do the system's links to them (/lib is one on a
        # merged /usr, where the units go).
        [ -d "$path" ] && continue
        [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$server: $path is left after the purge"
    done <"$run/files"
    for path in /etc/folderview /usr/share/folderview /usr/share/doc/folderview; do
        [ ! -e "$path" ] || fail "$server: $path is left after the purge"
    done
    local left
    left=$(find /etc /usr /var/lib /var/log /run -name '*folderview*' 2>/dev/null | grep -v '^/var/lib/dpkg/' || true)
    [ -z "$left" ] || fail "$server: left after the purge: $left"
}

# The program resident from the package's units: through systemd where it runs, else as the
# resident-mode page says for a machine without it (the unit's program and user).
start_packaged_resident() {
    step "resident: the packaged units"
    local wants doc
    for wants in /etc/systemd/system/sockets.target.wants/folderview.socket \
        /etc/systemd/system/multi-user.target.wants/folderview.service; do
        [ ! -e "$wants" ] || fail "resident: $wants: the units must be installed disabled"
    done
    for doc in $(sed -n 's|^Documentation=file://||p' "$service_unit"); do
        [ -f "$doc" ] || fail "resident: $service_unit names $doc, which the package does not hold"
    done
    if [ -d /run/systemd/system ]; then
        systemctl daemon-reload
        systemctl start folderview.socket || fail "resident: systemctl start folderview.socket"
        cleanups+=("systemctl stop folderview.service folderview.socket")
    else
        local program user
        program=$(sed -n 's/^ExecStart=//p' "$service_unit")
        user=$(sed -n 's/^User=//p' "$service_unit")
        [ -x "$program" ] && [ -n "$user" ] || fail "resident: no program or user in $service_unit"
        install -d -o "$user" -g "$user" -m 0755 /run/folderview
        rm -f "$resident_socket"
        FOLDERVIEW_LISTEN="unix:$resident_socket" start-stop-daemon --start --background \
            --chuid "$user:$user" --make-pidfile --pidfile "$resident_pidfile" \
            --output "$resident_log" --exec "$program"
        cleanups+=("start-stop-daemon --stop --quiet --retry TERM/30 --pidfile $resident_pidfile; rm -rf /run/folderview $resident_log")
        for _ in $(seq 100); do [ -S "$resident_socket" ] && break; sleep 0.1; done
        resident_pid=$(cat "$resident_pidfile")
    fi
    [ -S "$resident_socket" ] || fail "resident: no socket at $resident_socket"
}

# After the removal, the pool started above answers no more, and nothing of it is left in /run.
expect_resident_stopped() {
    if [ -d /run/systemd/system ]; then
        ! systemctl is-active --quiet folderview.socket || fail "remove: folderview.socket still runs"
        ! systemctl is-active --quiet folderview.service || fail "remove: folderview.service still runs"
    else
        [ ! -e "/proc/$resident_pid" ] || fail "remove: the resident pool ($resident_pid) still runs"
    fi
    [ ! -e /run/folderview ] || fail "remove: left: $(ls -la /run/folderview)"
}

# ---------------------------------------------------------------- one server's round, in phases

# Installs, names the tree, enables the server's snippet and starts the server.
install_and_enable() {
    local server=$1 log=$2
    step "$server: install $version"
    dpkg -i "$deb" </dev/null >"$log" 2>&1 || fail "dpkg -i: $(cat "$log")"
    [ "$(installed_version)" = "install ok installed $version" ] || fail "not installed: $(installed_version)"
    dpkg -L folderview >"$run/files"
    edit_conffiles
    case "$server" in
        apache2)
            a2enmod -q cgid >/dev/null
            a2enconf -q folderview >/dev/null
            start_apache ;;
        lighttpd)
            [ -e "$breakage_log" ] || cleanups+=("rm -f $breakage_log")
            lighty-enable-mod folderview >/dev/null
            start_lighttpd ;;
    esac
}

# The site through the server's snippet, and each way of running that goes with the server. The
# resident pool of the Apache round stays up until the removal, which must stop it.
browse() {
    local server=$1
    check_site "$server"
    case "$server" in
        apache2)
            expect_problem_logged apache2 /var/log/apache2/error.log
            try_nginx
            start_packaged_resident
            try_nginx_resident
            try_apache_resident
            without_debian_cgi_bin ;;
        lighttpd)
            expect_problem_logged lighttpd "$breakage_log"
            with_debian_cgi
            try_lighttpd_resident ;;
    esac
}

reinstall() {
    local server=$1 log=$2
    step "$server: the same version again"
    dpkg -i "$deb" </dev/null >"$log" 2>&1 || fail "reinstall: $(cat "$log")"
    expect_edits_kept "reinstall"
    check_site "$server"
}

upgrade() {
    local server=$1 log=$2
    step "$server: upgrade to $next_version, whose settings file changed too"
    upgrade_without_answer "$log"
    if [ "$upgrade_path" != replaced ]; then
        dpkg -i --force-confold "$next_deb" </dev/null >"$log" 2>&1 || fail "upgrade: $(cat "$log")"
        expect_upgraded_keeping "upgrade with --force-confold"
    fi
    dpkg -L folderview >>"$run/files"
    check_site "$server"
}

remove_and_purge() {
    local server=$1 log=$2
    step "$server: remove"
    dpkg -r folderview </dev/null >"$log" 2>&1 || fail "remove: $(cat "$log")"
    [ ! -e /usr/lib/cgi-bin/folderview.cgi ] || fail "remove: the program is left"
    expect_edits_kept "remove"
    local enabled=/etc/apache2/conf-enabled/folderview.conf
    [ "$server" = lighttpd ] && enabled=/etc/lighttpd/conf-enabled/50-folderview.conf
    [ ! -L "$enabled" ] || fail "remove: $enabled is still enabled"
    [ "$server" = lighttpd ] || expect_resident_stopped
    expect_served_nothing "$server" "the removal"

    step "$server: purge"
    dpkg --purge folderview </dev/null >"$log" 2>&1 || fail "purge: $(cat "$log")"
    expect_purged "$server"
    expect_served_nothing "$server" "the purge"
    case "$server" in apache2) stop_apache ;; lighttpd) stop_lighttpd ;; esac
}

# After the package went: the server's configuration is still valid, and once the server has
# read it again, neither the program nor the tree is served.
expect_served_nothing() {
    local server=$1 after=$2
    case "$server" in
        apache2)
            apache2ctl configtest >/dev/null 2>&1 || fail "apache2 after $after: $(apache2ctl configtest 2>&1)"
            apache_graceful ;;
        lighttpd)
            lighttpd -tt -f /etc/lighttpd/lighttpd.conf || fail "lighttpd after $after"
            stop_lighttpd
            start_lighttpd ;;
    esac
    expect_status /cgi-bin/folderview.cgi 404
    expect_status /files/sunny.gif 404
}

try_server() {
    local server=$1 log="$run/dpkg.log"
    install_and_enable "$server" "$log"
    browse "$server"
    reinstall "$server" "$log"
    upgrade "$server" "$log"
    remove_and_purge "$server" "$log"
}

# ---------------------------------------------------------------- the packages themselves

# This version's package, and the next patch version's, whose sample settings file the maintainer
# changed as well.
build_packages() {
    step "build $version"
    cmake -S . -B build-deb -DFOLDERVIEW_TESTS=OFF >/dev/null
    cmake --build build-deb --target deb >"$run/build.log" 2>&1 || fail "build: $(tail -40 "$run/build.log")"
    deb="$root/build-deb/folderview_${version}_amd64.deb"
    [ -f "$deb" ] || fail "no $deb"

    next_version="${version%.*}.$((${version##*.} + 1))"
    step "build $next_version"
    local next="$root/build-deb/next"
    rm -rf "$next" && mkdir -p "$next/src"
    cp -r CMakeLists.txt README.md README.ja.md cmake config docs icons packaging src tools "$next/src/"
    sed -i "s/^project(folderview VERSION $version/project(folderview VERSION $next_version/" "$next/src/CMakeLists.txt"
    printf 'ROOT_NAME=next\r\n' >>"$next/src/config/folderview.env"
    cmake -S "$next/src" -B "$next/build" -DFOLDERVIEW_TESTS=OFF >/dev/null
    cmake --build "$next/build" --target deb >"$run/build.log" 2>&1 || fail "build: $(tail -40 "$run/build.log")"
    next_deb="$next/build/folderview_${next_version}_amd64.deb"
}

# lintian on both, and a program that loads no library in a package that depends on nothing.
check_packages() {
    step "lintian"
    for package in "$deb" "$next_deb"; do
        lintian --fail-on error "$package" 2>&1 | grep -v "running with root privileges" || true
        lintian --fail-on error "$package" >/dev/null 2>&1 || fail "lintian: errors in $package"
    done

    step "dependencies of the static program"
    dpkg-deb -x "$deb" "$run/unpacked"
    local program="$run/unpacked/usr/lib/cgi-bin/folderview.cgi"
    ! ldd "$program" >/dev/null 2>&1 || fail "the program is linked dynamically: $(ldd "$program")"
    local needs
    needs=$(cd "$root/build-deb/deb/folderview-$version" &&
        dpkg-shlibdeps -O debian/folderview/usr/lib/cgi-bin/folderview.cgi 2>/dev/null)
    [ -z "$needs" ] || fail "dpkg-shlibdeps finds libraries: $needs"
    dpkg-deb -f "$deb" Depends | grep -q . && fail "Depends: $(dpkg-deb -f "$deb" Depends), for a program that loads nothing"
    echo "   not a dynamic executable, no library for dpkg-shlibdeps, no Depends"
}

test_debian() {
    [ "$(id -u)" -eq 0 ] || fail "the Debian package test installs packages: run it as root (or as a user who may use sudo without a password)"
    scripts/ensure-packages g++ cmake make python3 zlib1g-dev debhelper lintian apache2 lighttpd nginx fcgiwrap curl
    [ -z "$(installed_version | grep -v not-installed)" ] ||
        fail "folderview is installed already ($(installed_version)); the test would purge it"
    build_packages
    check_packages

    mkdir -p "$run/edited"
    cp -r demo "$tree"
    chmod -R a+rX "$tree"

    # The system's servers on port 80 are this test's for its run; how they were is restored.
    take_port_80
    local cgid_was=0
    a2query -q -m cgid && cgid_was=1
    # -p: without a record of the administrator's choice, as before.
    cleanups+=("[ $cgid_was = 0 ] && a2dismod -q -p cgid >/dev/null")
    cleanups+=("dpkg --purge folderview </dev/null >/dev/null 2>&1")

    try_server apache2
    try_server lighttpd
    clean_up
}
