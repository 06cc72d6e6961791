#!/usr/bin/env bash
# One end-to-end case of the rkcache tool over a folder that the module
# itself filled (fill.cpp), with a link to a folder outside that must
# survive every command. Where no link can be made (Wine 8), a case runs
# without its link, and the case about links exits 77 (skipped).
# usage: run_tool_test.sh CASE TOOL FILL WORKDIR VERSION
set -u
name=$1 tool=$2 fill=$3 version=$5
work=${RK_TEST_TMPDIR:-$4}/rkcache-tool/$name
root=$work/root
rm -rf "$work" && mkdir -p "$root" "$work/outside" || exit 1
echo keep >"$work/outside/precious"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# link AT [TARGET]: a link at AT to the folder TARGET (the folder outside
# unless given), made by the system's own calls. linked is 1 when it was
# made, 0 where no link can be made here (the reason is printed).
linked=0
link() {
  local why got
  why=$("$fill" --link "${2:-$work/outside}" "$1"); got=$?
  case $got in
    0) linked=1 ;;
    3) echo "without the link at $1: $why" ;;
    *) echo "cannot make a link at $1: $why"; exit 1 ;;
  esac
}
# The root as the platform spells it, as the tool prints paths.
nroot=$("$fill" --native "$root") || exit 1
# expect STATUS ARGS...: runs the tool; its output (both streams) is kept in $out.
expect() {
  local want=$1; shift
  out=$("$tool" "$@" 2>&1); local got=$?
  [ "$got" = "$want" ] || fail "rkcache $* exited $got, not $want: $out"
}
has() { grep -qE -- "$1" <<<"$out" || fail "no line matching '$1' in: $out"; }
count() { [ "$(grep -cE -- "$1" <<<"$out")" = "$2" ] || fail "not $2 lines matching '$1' in: $out"; }
cachefolder() { echo "$root/Orvane/Vexilla/$1/Disk Cache - "*.noindex; }
# This version's files, least recently used first.
guids() { "$tool" ls "$root" --sort age | awk '$3 == "0x80000" { print $1 }'; }

"$fill" "$root" 1.0 0x80000 frame 6 300000 || exit 1
cache=$(cachefolder 1.0)

case $name in
readonly)  # every reading command on a clean folder, then with a link in it
  "$fill" "$root" 1.0 0x80000 mask 2 1000 || exit 1
  expect 0 stats "$root"
  has "^cache files +8$"; has "^match name frame +6 files"; has "^match name mask +2 files"
  has "^application version 0x80000 +8 files"; has "^size limit +268435456 "; has "^limited by drive space +no$"
  printf '[Additional Disk Cache Controls]\nMinimum Volume Free Space (Gigabytes)=3\n' >"$work/prefs.ini"
  expect 0 stats "$root" --json --limit-mb 2 --preferences "$work/prefs.ini"
  has '"cache_files":8,'; has '"by_match_name":\{"frame":\{"files":6,'; has '"limit_bytes":2097152,'
  has '"free_space_floor_bytes":3221225472,'
  python3 -m json.tool <<<"$out" >/dev/null || fail "not JSON: $out"
  expect 0 ls "$root" --sort size
  count "0x80000" 8; [ "$(awk 'NR == 2 { print $2 }' <<<"$out")" = frame ] || fail "largest is not a frame: $out"
  expect 0 verify "$root"; has "^8 entries, 0 problems$"
  link "$cache/link"
  if [ "$linked" = 1 ]; then
    expect 0 stats "$root"; has "^links +1$"
    expect 1 verify "$root"; count "link: a link" 1
    [ -L "$cache/link" ] && [ -f "$work/outside/precious" ] || fail "the link or its target went"
  fi
  ;;
problems)  # each kind of problem on its own line
  "$fill" "$root" 1.0 0x80001 frame 1 10 || exit 1
  mkdir -p "$cache/zz" && touch "$cache/zz/not-a-name.vxcache" "$cache/zz/x.vxcache.tmp"
  echo note >"$cache/notes.txt"
  link "$cache/link"
  short=$(find "$cache" -name '*.80000.*.vxcache' | head -1) && truncate -s 1000 "$short"
  expect 1 verify "$root"
  count ": " $((5 + linked)); has "^$((10 + linked)) entries, $((5 + linked)) problems$"
  has "not-a-name.vxcache: a cache file name the module cannot read"; has "written under application version 0x80001"
  has "x.vxcache.tmp: a temporary file no writer holds"; has "notes.txt: not a file the module writes"
  [ "$linked" = 0 ] || has "link: a link"; has "$(basename "$short"): length 1000 is not a whole number of"
  expect 0 stats "$root"
  has "^unreadable names +1$"; has "^stale temporary files +1$"; has "^foreign files +1$"; has "^links +$linked$"
  ;;
usage)  # bad usage and unusable folders exit 2 with one line; nothing is created or deleted
  expect 2; expect 2 bogus "$root"; expect 2 stats; expect 2 stats "$root" --frobnicate
  expect 2 trim "$root"; count . 1; expect 2 trim "$root" --to 5X; expect 2 ls "$root" --sort colour
  expect 2 stats "$work/nowhere"; expect 2 verify "$root" --host-version 9.9; count . 1
  [ -e "$root/Orvane/Vexilla/9.9" ] && fail "a folder was created"
  expect 2 stats "$root" --preferences "$work/none.ini"
  expect 2 purge "$root" --app-version 0x100000 --yes
  expect 2 purge "$root" </dev/null; has "stdin is not a terminal"
  [ "$(guids | wc -l)" = 6 ] || fail "a refused command deleted files"
  for command in stats ls verify trim purge; do expect 0 "$command" --help; has "^usage: rkcache $command "; done
  expect 0 --help; expect 0 --version; has "^rkcache $version$"
  ;;
trim)  # the least recently used files go, down to the size; the dry run deletes nothing
  "$fill" "$root" 1.0 0x80001 frame 1 10 || exit 1
  link "$cache/link"
  before=$(guids)
  # The expected survivors: the newest files that fit in 1 MB, whatever the block size.
  keep=$("$tool" ls "$root" --sort age | awk '$3 == "0x80000" { print $1, $5 }' | tac |
    awk '{ total += $2; if (total <= 1048576) print $1 }' | tac)
  gone=$(grep -vxF -f <(echo "$keep") <<<"$before")
  expect 0 trim "$root" --to 1M --dry-run
  [ "$(grep -F "would delete $nroot" <<<"$out" | grep -oE '[0-9a-f-]{36}')" = "$gone" ] || fail "dry run: $out"
  has "^would remove .*written under application version 0x80001"
  [ "$(guids)" = "$before" ] && [ -n "$(find "$cache" -name '*.80001.*')" ] || fail "the dry run deleted files"
  expect 0 trim "$root" --to 1M
  has "^removed .*0x80001"; has "^deleted $(wc -l <<<"$gone") files"
  [ "$(guids)" = "$keep" ] || fail "left $(guids), not $keep"
  [ "$linked" = 0 ] || [ -L "$cache/link" ] && [ -f "$work/outside/precious" ] || fail "the link or its target went"
  ;;
purge)  # this version's and its siblings' caches go, another major version's stays
  "$fill" "$root" 1.5 0x80000 frame 2 10 && "$fill" "$root" 2.0 0x100000 frame 2 10 || exit 1
  link "$cache/link"
  expect 0 purge "$root" --yes
  has "^purging: 100%$"; has "^purged $((6 + linked)) entries"
  [ -d "$cache" ] && [ -z "$(find "$cache" "$(cachefolder 1.5)" -mindepth 1 -not -type d)" ] || fail "left files"
  [ "$(find "$(cachefolder 2.0)" -type f | wc -l)" = 2 ] || fail "another major version was purged"
  [ -f "$work/outside/precious" ] || fail "the purge reached outside through the link"
  ;;
links)  # a link in place of any folder between ROOT and the cache files: no command uses the tree
  listing() { (cd "$work/outside" && find . -printf '%p %s %T@\n' | sort); }
  for level in "$cache" "$root/Orvane/Vexilla/1.0" "$root/Orvane/Vexilla" "$root/Orvane"; do
    mv "$level" "$work/outside/moved" && link "$level" "$work/outside/moved" || exit 1
    if [ "$linked" = 0 ]; then rm -rf "$work"; exit 77; fi
    before=$(listing)
    expect 2 trim "$root" --to 0; expect 2 purge "$root" --yes; expect 2 stats "$root"
    [ "$(listing)" = "$before" ] || fail "$level: the outside changed"
    rm "$level" && mv "$work/outside/moved" "$level" || exit 1
  done
  ;;
*) fail "no case $name" ;;
esac

[ "$failures" = 0 ] && rm -rf "$work"
exit $((failures > 0))
