#!/bin/sh
# CGI program that runs the Windows build of folderview, lying beside it, under Wine.
# Web servers give a CGI program little of their own environment, so the
# values Wine needs fall back to usable ones here.
PATH=${PATH:-/usr/local/bin:/usr/bin:/bin}
HOME=${HOME:-/tmp}
WINEDEBUG=${WINEDEBUG:--all}
# Wine takes the ANSI code page from the locale: Japanese gives Shift-JIS.
LC_ALL=${LC_ALL:-ja_JP.UTF-8}
export PATH HOME WINEDEBUG LC_ALL
exe="$(cd "$(dirname "$0")" && pwd)/folderview.exe"

# Every reply of the program begins with a header, so a run without any output is Wine failing
# to start it, which happens on rare occasions: such a run is tried again with the same body.
body=$(mktemp) && reply=$(mktemp) || exit 1
trap 'rm -f "$body" "$reply"' EXIT
cat > "$body"
for attempt in 1 2 3; do
  wine "$exe" < "$body" > "$reply"
  status=$?
  [ -s "$reply" ] && break
done
cat "$reply"
exit $status
