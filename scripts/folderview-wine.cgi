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
exec wine "$(cd "$(dirname "$0")" && pwd)/folderview.exe"
