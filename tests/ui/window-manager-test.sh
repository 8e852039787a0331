#!/usr/bin/env bash
# The real program on a 1024×600 screen under a real window manager (openbox under Xvfb): the
# window with its frame lies wholly on the screen, so the foot of the window (the notice footer)
# is in sight. A bare X server draws no frame and would hide what a title bar takes.
#   window-manager-test.sh PROGRAM [WIDTHxHEIGHT]
set -euo pipefail
program=$1
size=${2:-1024x600}
screen_width=${size%x*}
screen_height=${size#*x}

for tool in Xvfb openbox xdotool xwininfo unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/packages.txt lists it)" >&2; exit 1; }
done

# The program's fixed ports and the X server stay inside a network of this test's own.
if [[ ${VORNE_WM_TEST_INSIDE:-} != 1 ]]; then
  exec unshare -n env VORNE_WM_TEST_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((RANDOM % 500 + 300))
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
HOME=$work/home XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$program" >"$work/program.log" 2>&1 &
pids+=($!)

window=
for _ in $(seq 150); do
  window=$(xdotool search --onlyvisible --name '^BRAVIK Cloud Server$' 2>/dev/null | head -n1) || true
  [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || { echo "FAIL: no window appeared" >&2; cat "$work/program.log" >&2; exit 1; }
# Let the window manager place, frame and (on a small screen) maximise it.
sleep 2

info=$(xwininfo -id "$window")
value() { sed -n "s/^ *$1: *//p" <<<"$info"; }
x=$(value 'Absolute upper-left X')
y=$(value 'Absolute upper-left Y')
width=$(value 'Width')
height=$(value 'Height')
frame=$(xwininfo -id "$window" -frame | sed -n 's/^ *Absolute upper-left Y: *//p')
echo "screen ${screen_width}x${screen_height}: window ${width}x${height} at ($x, $y)"
if [[ -n ${VORNE_WM_SCREENSHOT:-} ]] && command -v import >/dev/null; then import -window root "$VORNE_WM_SCREENSHOT"; fi

(( x >= 0 && y > 0 )) || { echo "FAIL: the window starts off the screen or under no title bar" >&2; exit 1; }
(( x + width <= screen_width )) || { echo "FAIL: the window's right edge is at $((x + width))" >&2; exit 1; }
(( y + height <= screen_height )) || { echo "FAIL: the window's foot is at $((y + height)) of $screen_height" >&2; exit 1; }
echo "ok: the whole window is on the screen"
