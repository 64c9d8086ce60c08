#!/usr/bin/env bash
# Installs what is missing, builds, and runs nivellum in the current directory,
# where it writes grey.png and grey.bmp when its window closes.
# Without a display it runs the program on a virtual one instead, takes a
# screenshot, closes the window and says where the files are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NIVELLUM_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"
# Only the library and the program: whatever else build/ was configured with
# (tests, benchmarks) is left for the test command.
NIVELLUM_BUILD_DIR=$build NIVELLUM_TARGETS=nivellum_program "$root/scripts/build.sh"
program="$build/app/nivellum"

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "$program"
fi

echo "run: no display; running nivellum on a virtual display (Xvfb)"
xvfb_log=$(mktemp)
exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset 2>"$xvfb_log")
xvfb_pid=$!
read -r -t 20 display <&3 || { echo "run: Xvfb did not start" >&2; cat "$xvfb_log" >&2; exit 1; }
export DISPLAY=":$display"
# A private runtime folder, as a desktop session would provide.
runtime_dir=""
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  runtime_dir=$(mktemp -d)
  export XDG_RUNTIME_DIR=$runtime_dir
fi
trap 'kill $xvfb_pid 2>/dev/null || true; rm -f "$xvfb_log"; [[ -n "$runtime_dir" ]] && rm -rf "$runtime_dir"' EXIT

"$program" &
app_pid=$!
window=""
for _ in $(seq 100); do
  window=$(xdotool search --name '^Nivellum Monitor Test$' 2>/dev/null | head -n1 || true)
  [[ -n "$window" ]] && break
  sleep 0.1
done
if [[ -z "$window" ]]; then
  echo "run: the window did not appear" >&2
  kill "$app_pid" 2>/dev/null || true
  exit 1
fi
sleep 0.5
shot="$PWD/nivellum-screenshot.png"
import -window root -crop 518x482+193+107 +repage "$shot"
# Press the focused Close button.
xdotool key --window "$window" Return
status=0
wait "$app_pid" || status=$?
echo "run: nivellum exited with code $status"
echo "run: screenshot of the window: $shot"
for f in grey.png grey.bmp; do
  [[ -f "$f" ]] && echo "run: test card written: $PWD/$f"
done
exit "$status"
