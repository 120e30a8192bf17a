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
# Every reply of the program begins with its header within moments, so a run that has written
# nothing this many seconds after it began is Wine stuck while starting the program, which happens
# on rare occasions on a busy machine, as does Wine ending at once without running it.
start_limit=${FOLDERVIEW_WINE_START_LIMIT:-60}

# Either kind of failed start is tried again with the same body. The body is read by its length,
# as a CGI program should: a server need not end the input after it.
body=$(mktemp) && reply=$(mktemp) || exit 1
trap 'rm -f "$body" "$reply"' EXIT
if [ -n "${CONTENT_LENGTH:-}" ]; then
  head -c "$CONTENT_LENGTH" > "$body"
else
  cat > "$body"
fi
for attempt in 1 2 3; do
  wine "$exe" < "$body" > "$reply" &
  program=$!
  # Kills the run if it is still silent at the limit; ends by itself as soon as it is not.
  (
    waited=0
    while [ "$waited" -lt "$((start_limit * 10))" ]; do
      sleep 0.1
      [ -s "$reply" ] && exit 0
      kill -0 "$program" 2>/dev/null || exit 0
      waited=$((waited + 1))
    done
    kill -9 "$program" 2>/dev/null
  ) < /dev/null > /dev/null 2>&1 &
  watchdog=$!
  wait "$program"
  status=$?
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  [ -s "$reply" ] && break
done
cat "$reply"
exit $status
