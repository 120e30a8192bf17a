# Shared steps of the web-server smoke tests: a site to serve on a free port, and the checks made with curl.
# Sourced by the tests of this folder; each test sets up its server between site_setup and smoke.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
root_name='ようこそ　共有フォルダへ'

# A run folder readable by the servers' own users (Apache drops root), holding an
# installation, a copy of the demo tree and the server's files.
site_setup() {
  run=$(mktemp -d "${TMPDIR:-/tmp}/folderview-smoke.XXXXXX")
  chmod 755 "$run"
  trap site_cleanup EXIT
  local build=$repo/.serve/build
  if [[ -z ${FOLDERVIEW_NO_BUILD:-} ]]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFOLDERVIEW_TESTS=OFF >/dev/null
    CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --build "$build" >/dev/null
  fi
  cmake --install "$build" --prefix "$run" >/dev/null
  cgi=$run/cgi-bin
  tree=$run/tree
  cp -R "$repo/demo" "$tree"
  chmod -R a+rX "$run"
  printf 'FILE_PATH=%s\nFILE_URL=/files\nROOT_NAME=%s\nZIP_DOWNLOAD=1\n' "$tree" "$root_name" | iconv -f UTF-8 -t CP932 > "$cgi/folderview.env"
  port=$("$repo/scripts/free-port")
}

site_cleanup() {
  local pid
  for pid in ${pids:-}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${pids:-}; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${run:-} ]] && rm -rf "$run"
}

# Remembers a server started in the background, to stop it at the end.
started() { pids="${pids:-} $1"; }

wait_for() {
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

sjis() { printf '%s' "$1" | iconv -f UTF-8 -t CP932; }

# The upper-case escapes that the program decodes; lower-case hex digits would not do.
form_escape() {
  sjis "$1" | od -An -v -tx1 | tr -d ' \n' | sed 's/../%&/g' | tr 'a-f' 'A-F'
}

# The configuration block of a deployment page in docs/ (fenced as LANG), with its example paths
# made this run's: doc_config PAGE LANG.
doc_config() {
  awk -v fence="\`\`\`$2" '$0 == fence { on = 1; next } on && /^```/ { exit } on' "$repo/docs/$1" \
    | sed "s|/srv/folderview/cgi-bin|$cgi|g; s|/usr/lib/cgi-bin|$cgi|g; s|/srv/share|$tree|g; s|/run/fcgiwrap.socket|$run/fcgiwrap.sock|g; s|/run/folderview/|$run/|g; s|/run/lighttpd/|$run/|g"
}

passed=0
failed=0
check() {
  local what=$1; shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

# fetch URL [curl options]: the status in $status, the headers in $run/head, the body in $run/body.
fetch() {
  local url=$1; shift
  status=$(curl -s -o "$run/body" -D "$run/head" -w '%{http_code}' "$@" "$url")
}
has_header() { grep -qi "^$1" "$run/head"; }
has_bytes() { LC_ALL=C grep -qF -- "$1" "$run/body"; }

# The root page, a sub-folder by POST, an icon and a text file, through the server at $1.
smoke() {
  local base=$1 prog=$1/cgi-bin/folderview.cgi
  fetch "$prog"
  check "root page answers 200" test "$status" = 200
  check "root page is HTML" has_header 'Content-type: text/html; charset=Shift_JIS'
  check "root page names its form after the program's URL" \
    has_bytes '<FORM NAME="FILE_SELECT" ACTION="/cgi-bin/folderview.cgi" METHOD="POST">'
  check "root page shows the root name" has_bytes "$(sjis "$root_name")"
  check "root page lists a Japanese sub-folder" has_bytes "$(sjis 'ドキュメント')"
  check "root page shows café.txt by its reference" has_bytes '>caf&#233;.txt</A>'
  check "… and links it by its UTF-8 bytes" has_bytes '<A HREF="/files/caf%C3%A9.txt"'

  fetch "$prog" --data "SELECT_PATH=%5C$(form_escape 'ドキュメント')&FLAG=0"
  check "sub-folder by POST answers 200" test "$status" = 200
  check "sub-folder page has its path row" has_bytes 'IMAGE=open.gif'
  check "sub-folder page lists 表計算 (second byte 0x5C)" has_bytes "$(sjis '表計算')"
  fetch "$prog" --data 'SELECT_PATH=%5CR%26D%5Cprototype&FLAG=0'
  check "R&D/prototype lists v1" has_bytes '>v1</A>'
  check "R&D/prototype lists v2" has_bytes '>v2</A>'

  fetch "$prog?IMAGE=folder.gif"
  check "icon answers 200" test "$status" = 200
  check "icon is a GIF" has_header 'Content-type: image/gif'
  check "icon bytes are the installed file's" cmp -s "$run/body" "$cgi/IMAGES/folder.gif"

  fetch "$prog" --data 'SELECT_PATH=%5Caccess.log&FLAG=1'
  check "text file answers 200" test "$status" = 200
  check "text file is plain text" has_header 'Content-type: text/plain'
  check "text file comes as stored" cmp -s "$run/body" "$tree/access.log"
  fetch "$prog" --data "SELECT_PATH=%5C$(form_escape 'ソフトウェア')%5C$(form_escape 'ソース')%5C$(form_escape '設定.env')&FLAG=1"
  check "text file in Japanese folders comes as stored" cmp -s "$run/body" "$tree/ソフトウェア/ソース/設定.env"

  fetch "$base/files/index.htm"
  check "the tree is served under FILE_URL" cmp -s "$run/body" "$tree/index.htm"
  fetch "$base/files/%E3%81%8A%E7%9F%A5%E3%82%89%E3%81%9B.txt"
  check "a Japanese name is served under FILE_URL" cmp -s "$run/body" "$tree/お知らせ.txt"
  fetch "$base/files/caf%C3%A9.txt"
  check "the link of café.txt reaches it" cmp -s "$run/body" "$tree/café.txt"
  fetch "$prog" --data 'SELECT_PATH=%5CR%26%23233%3Bsum%26%23233%3B%5Ccv.log&FLAG=1'
  check "Résumé/cv.log opens from the path with references" cmp -s "$run/body" "$tree/Résumé/cv.log"
  fetch "$prog" --data "SELECT_PATH=%5C$(form_escape 'ソフトウェア')&FORMAT=zip"
  check "folder download answers 200" test "$status" = 200
  check "folder download is a zip" has_header 'Content-type: application/zip'
  check "… of its Content-Length, holding the folder byte for byte" \
    python3 "$repo/tests/servers/zip_matches.py" "$run/head" "$run/body" "$tree/ソフトウェア"

  fetch "$base/cgi-bin/folderview.env"
  check "the settings file is never sent (status $status)" test "$status" != 200
  check "… nor its text" eval '! has_bytes FILE_PATH'
  thumbnails "$base"
}

# header NAME: the value of a header of the last fetch.
header() { sed -n "s/^$1: *//Ip" "$run/head" | tr -d '\r'; }

# The thumbnail reply through the server at $1, switched on for the while: a request that sends
# its validators back gets the program's Status 304 with no body, which the server must pass on.
thumbnails() {
  local prog=$1/cgi-bin/folderview.cgi kept=$run/settings.thumbs etag modified
  local picture="THUMB=%5CMy%20Pictures%5Choliday%202024%5Cbeach.jpg"
  cp "$cgi/folderview.env" "$kept"
  printf 'THUMBNAILS=1\n' >> "$cgi/folderview.env"
  fetch "$prog?$picture"
  check "thumbnail answers 200 (status $status)" test "$status" = 200
  check "thumbnail is a JPEG" has_header 'Content-type: image/jpeg'
  check "… which its bytes are" eval '[[ $(head -c 2 "$run/body" | od -An -tx1 | tr -d " ") = ffd8 ]]'
  etag=$(header ETag) modified=$(header Last-Modified)
  check "thumbnail has an ETag and a Last-Modified" test -n "$etag" -a -n "$modified"
  # curl makes no file of a reply without a body: the last one's must not stand for it.
  rm -f "$run/body"
  fetch "$prog?$picture" -H "If-None-Match: $etag"
  check "If-None-Match of its ETag answers 304 (status $status)" test "$status" = 304
  check "… with no body" test ! -s "$run/body"
  fetch "$prog?$picture" -H "If-Modified-Since: $modified"
  check "If-Modified-Since of its time answers 304 (status $status)" test "$status" = 304
  fetch "$prog?$picture" -H 'If-None-Match: "other"'
  check "another ETag answers 200 (status $status)" test "$status" = 200
  cp "$kept" "$cgi/folderview.env"
}

# whole_replies WHAT WANT URL [curl options]: sends the request 100 times; each reply must be
# status 200 with the bytes of the file WANT.
whole_replies() {
  local what=$1 want=$2 url=$3 i lost=0 ended
  shift 3
  for ((i = 0; i < 100; i++)); do
    # A reply cut short may hold every byte of the page but lack the end of its chunked coding,
    # which curl reports; one that does not end in seconds is as good as lost.
    ended=0
    fetch "$url" --max-time 4 "$@" || ended=$?
    { ((ended == 0)) && [[ $status = 200 ]] && cmp -s "$run/body" "$want"; } || {
      lost=$((lost + 1))
      echo "$what: reply $i lost (curl status $ended, HTTP status $status)"
    }
  done
  echo "$what: $lost of 100 replies lost or cut"
  check "$what: every reply whole ($lost of 100 lost)" test "$lost" = 0
}

# Bodies that the program has no use for, and one that it reads, through the server at $1: a
# server that resets the program's connection when the program ends with its input unread (Apache's
# mod_cgid) cuts replies unless the program reads what is left of the body first. The expected
# replies are those of the same requests by GET, which have no body.
body_left_unread() {
  local prog=$1/cgi-bin/folderview.cgi posted=$1/cgi-bin/posted.cgi
  local fields='SELECT_PATH=%5CR%26D%5Cprototype&FLAG=0'
  # A program whose settings file says every request is a GET: it never reads a body.
  cp "$cgi/folderview.cgi" "$cgi/posted.cgi"
  { cat "$cgi/folderview.env"; printf 'REQUEST_METHOD=GET\n'; } > "$cgi/posted.env"
  fetch "$prog" && cp "$run/body" "$run/root-page"
  fetch "$posted" && cp "$run/body" "$run/posted-page"
  fetch "$prog?$fields" && cp "$run/body" "$run/prototype-page"
  check "the GET of the prototype folder lists v1" grep -qF '>v1</A>' "$run/prototype-page"
  whole_replies "POST without Content-Type" "$run/root-page" "$prog" -H 'Content-Type:' \
    --data "$fields"
  whole_replies "POST, the method GET from the settings file" "$run/posted-page" "$posted" \
    --data "$fields"
  whole_replies "form POST" "$run/prototype-page" "$prog" --data "$fields"
}

# A FILE_PATH that names nothing: the page stays (an empty tree), and the server's error log at $1
# gets the program's line naming the cause. The settings are put back afterwards.
problem_logged() {
  local log=$1 prog=http://127.0.0.1:$port/cgi-bin/folderview.cgi kept=$run/settings.kept i
  cp "$cgi/folderview.env" "$kept"
  printf 'FILE_PATH=%s/gone\nROOT_NAME=x\n' "$run" > "$cgi/folderview.env"
  fetch "$prog"
  check "a FILE_PATH that names nothing still answers 200" test "$status" = 200
  for ((i = 0; i < 50; i++)); do
    grep -qF "folderview: FILE_PATH \"$run/gone\" cannot be read as a folder" "$log" 2>/dev/null && break
    sleep 0.1
  done
  check "... and the error log names the cause" \
    grep -qF "folderview: FILE_PATH \"$run/gone\" cannot be read as a folder: No such file or directory" "$log"
  cp "$kept" "$cgi/folderview.env"
}

# Replies longer than the resident program keeps in memory for a slow peer (8 MiB): a 24 MB text
# and a folder whose download is 12 MiB, which a child of the worker carries on.
long_replies_setup() {
  mkdir -p "$tree/big"
  truncate -s 12M "$tree/big/zeros.bin"
  python3 -c 'import sys; sys.stdout.buffer.write((b"x" * 63 + b"\n") * (24 << 14))' > "$tree/large.txt"
  chmod -R a+rX "$tree"
}

# Pages and downloads at once through the server at $1, whose error log is $2: every reply whole,
# and no line of the log that says the server lost the program's connection under a request.
mixed_load() {
  local errors_before errors_after
  errors_before=$(grep -c 'error\]' "$2" 2>/dev/null || true)
  check "mixed load with downloads: every reply whole" \
    python3 "$repo/tests/servers/mixed_load.py" "$1/cgi-bin/folderview.cgi" \
      'SELECT_PATH=%5Cbig&FORMAT=zip' 12 10
  errors_after=$(grep -c 'error\]' "$2" 2>/dev/null || true)
  grep 'error\]' "$2" 2>/dev/null | tail -n +$((errors_before + 1)) | head -5 >&2
  check "mixed load with downloads: no error in the server's log ($((errors_after - errors_before)))" \
    test "$errors_after" = "$errors_before"
}

report() {
  echo "$1: $passed passed, $failed failed"
  ((failed == 0))
}

# The program started resident on its own at a Unix socket of the run (for nginx and Apache),
# with the socket open to the server's workers.
start_resident() {
  FOLDERVIEW_LISTEN="unix:$run/folderview.sock" FOLDERVIEW_WORKERS=2 setsid "$cgi/folderview.cgi" &
  started $!
  local i
  for ((i = 0; i < 100; i++)); do [[ -S $run/folderview.sock ]] && break; sleep 0.1; done
  chmod 666 "$run/folderview.sock"
}

lacks_bytes() { ! has_bytes "$1"; }

# The README's example of HIDE through the server at $port, whose configuration holds the README's
# block for it: the program leaves the names off its page, and the server refuses them under
# /files/, in any case, percent-encoded and inside a folder so named. The settings are put back
# afterwards.
hidden_refused() {
  local base=http://127.0.0.1:$port kept=$run/settings.kept url
  mkdir -p "$tree/cache.tmp"
  for url in Thumbs.db '~$report.docx' draft.TMP cache.tmp/in.txt kept.txt; do printf x > "$tree/$url"; done
  chmod -R a+rX "$tree"
  cp "$cgi/folderview.env" "$kept"
  printf 'HIDE=Thumbs.db;desktop.ini;~$*;*.tmp\n' >> "$cgi/folderview.env"
  fetch "$base/cgi-bin/folderview.cgi"
  check "HIDE leaves Thumbs.db off the page" lacks_bytes '>Thumbs.db</A>'
  check "... and cache.tmp" lacks_bytes '>cache.tmp</A>'
  check "... but not kept.txt" has_bytes '>kept.txt</A>'
  for url in Thumbs.db THUMBS.DB Thumbs%2Edb '~$report.docx' '%7E%24report.docx' draft.TMP \
      cache.tmp/in.txt cache%2Etmp/in.txt; do
    fetch "$base/files/$url"
    check "the server refuses /files/$url" test "$status" = 403
  done
  fetch "$base/files/kept.txt"
  check "... and sends /files/kept.txt" test "$status" = 200
  cp "$kept" "$cgi/folderview.env"
}
