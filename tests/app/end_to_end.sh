#!/bin/sh
# The window under a real X server with real input: velmora opens the file
# named on its command line, Ctrl+O shows the open dialog and Esc closes it,
# F7 shows the layer panel, Ctrl+Q closes the window. The settings file then
# holds the file as the newest recent one and LayersPanel=1.
# Usage: end_to_end.sh <velmora> <picture>. Exits 77 (skipped) when no X
# server can be started or xdotool is missing.
set -u
exe=$1
picture=$2

if [ -z "${VELMORA_E2E_INNER:-}" ]; then
  command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1 || exit 77
  marker=$(mktemp)
  VELMORA_E2E_INNER=$marker xvfb-run -a -s "-screen 0 1280x800x24" sh "$0" "$exe" "$picture"
  status=$?
  # The inner run removes the marker once it is under the X server.
  if [ -e "$marker" ]; then rm -f "$marker"; exit 77; fi
  exit $status
fi
rm -f "$VELMORA_E2E_INNER"
xdotool getdisplaygeometry >/dev/null 2>&1 || exit 77

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/data" HOME="$work"
# Leaks inside the X libraries are not the program's, nor is the keymap
# library's strndup over a string it knows the length of.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:strict_string_checks=0"
cp "$picture" "$work/photo.png"

fail() {
  echo "end to end: $*" >&2
  exit 1
}
# Waits up to 20 s for `command` to succeed.
wait_for() {
  i=0
  while ! eval "$1" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt 100 ] && return 1
    sleep 0.2
  done
}
windows() { xdotool search --onlyvisible --name '.' 2>/dev/null | sort; }

"$exe" "$work/photo.png" &
pid=$!
wait_for "xdotool search --onlyvisible --name '^Velmora Demo$'" || fail "the window did not appear"
main=$(xdotool search --onlyvisible --name '^Velmora Demo$' | head -n 1)
xdotool windowfocus --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
sleep 1
before=$(windows)

xdotool key ctrl+o
wait_for '[ "$(windows)" != "$before" ]' || fail "Ctrl+O showed no dialog"
sleep 0.5
xdotool key Escape
wait_for '[ "$(windows)" = "$before" ]' || fail "Esc did not close the open dialog"
xdotool windowfocus "$main" 2>/dev/null
sleep 0.3

xdotool key F7
sleep 0.5
xdotool key ctrl+q
i=0
while kill -0 "$pid" 2>/dev/null; do
  i=$((i + 1))
  [ $i -gt 100 ] && fail "Ctrl+Q did not close the window"
  sleep 0.2
done
wait "$pid" || fail "velmora ended with an error"
pid=

ini="$work/data/Orbenly/VelmoraDemo.ini"
[ -f "$ini" ] || fail "no settings file"
grep -qx "LayersPanel=1" "$ini" || fail "F7 did not show the layer panel: $(cat "$ini")"
grep -qx "File1=$work/photo.png" "$ini" || fail "the file from the command line was not opened: $(cat "$ini")"
echo "end to end: ok"
