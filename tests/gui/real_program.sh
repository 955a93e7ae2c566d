#!/usr/bin/env bash
# The real program under a private Xvfb, driven as a user would with xdotool:
# it boots offline to the start view, enters the main view (nine channel
# pages and the three fixed pages), saves a setting changed on the settings
# page, switches to the dark theme and keeps it across a restart, and is
# shrunk to its minimum size (960x640), where the sidebar still fits, open
# and collapsed. Screenshots of both views in both themes, and of the main
# view at the minimum size, go to the artifacts folder.
#
# usage: real_program.sh PROGRAM ARTIFACTS_DIR
set -euo pipefail
program=$1
artifacts=$2
mkdir -p "$artifacts"

work=$(mktemp -d /tmp/tavo-real-XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill -9 "$app_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/app.log ]] && sed 's/^/  app: /' "$work/app.log" >&2
  exit 1
}

# Private folders in place of the user's; no proxies.
for d in home config cache data appdata profile temp run; do mkdir -p "$work/$d"; done
chmod 700 "$work/run"
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run APPDATA=$work/appdata \
  USERPROFILE=$work/profile TEMP=$work/temp NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  ASAN_OPTIONS=detect_leaks=0
# The title is matched as UTF-8 whatever locale (or none) the run has.
export LC_ALL=C.UTF-8
cfg="$APPDATA/TavoImageDownloader/配置.json"

# Xvfb picks a free display and writes its number to the pipe.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
xvfb_pid=$!
read -r -t 30 -u "$fd" num || fail "Xvfb did not start"
export DISPLAY=":$num"

win_id=""
win_x=0
win_y=0
win_w=1100
win_h=720
start_program() {
  "$program" >"$work/app.log" 2>&1 &
  app_pid=$!
  # Polled rather than --sync: a passing helper window can vanish while
  # xdotool inspects it, which ends a synchronous search with an X error.
  local id="" end=$((SECONDS + 60))
  until id=$(xdotool search --onlyvisible --name '^岚栖馆$' 2>/dev/null | head -n1) && [[ -n $id ]]; do
    ((SECONDS < end)) || fail "no window titled 岚栖馆"
    sleep 0.3
  done
  win_id=$id
  read_geometry
  ((win_w == 1100)) || fail "window width"
  ((win_h == 720)) || fail "window height"
}
read_geometry() {
  local info
  info=$(xwininfo -id "$win_id")
  win_x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  win_y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  win_w=$(awk '/Width:/ {print $2}' <<<"$info")
  win_h=$(awk '/Height:/ {print $2}' <<<"$info")
}
has_size() { # has_size W H: the window has taken this size
  read_geometry
  ((win_w == $1 && win_h == $2))
}
stop_program() {
  kill -9 "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

shot() { # shot FILE: the window's content
  import -window root -crop "${win_w}x${win_h}+$win_x+$win_y" +repage "$1"
}
pixel() { # pixel X Y: "R G B" of a point of the window
  import -window root -crop "1x1+$((win_x + $1))+$((win_y + $2))" txt:- |
    sed -n 's/.*srgb(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p'
}
is_accent() { # the blue of buttons and the selected page
  local r g b
  read -r r g b < <(pixel "$1" "$2")
  ((r < 80 && b > 200))
}
is_dark() {
  local r g b
  read -r r g b < <(pixel "$1" "$2")
  ((r + g + b < 200))
}
wait_for() { # wait_for SECONDS WHAT COMMAND...
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || fail "$what"
    sleep 0.3
  done
}
click() {
  xdotool mousemove "$((win_x + $1))" "$((win_y + $2))" click 1
}
cfg_has() { grep -q -- "$1" "$cfg" 2>/dev/null; }

# Start view: the enter button turns blue once the main view is ready.
start_program
wait_for 60 "start view ready" is_accent 472 92
sleep 1 # let the changelog and status line settle for the picture
shot "$artifacts/start-light.png"

# Main view: the first channel page is selected.
click 472 92
wait_for 20 "main view with the first channel page" is_accent 150 73
shot "$artifacts/main-light.png"

# The settings entry comes after nine channel pages and two fixed pages.
click 60 513
wait_for 20 "settings page" is_accent 200 360
click 500 100
xdotool key ctrl+a
xdotool type 37
xdotool key Tab
wait_for 20 "max_per_kw saved" cfg_has '"max_per_kw": 37,'

# Dark theme from the sidebar's theme button, saved too.
click 143 672
wait_for 20 "theme saved" cfg_has '"theme": "dark",'
click 150 73
wait_for 20 "channel page in the dark theme" is_dark 600 690
shot "$artifacts/main-dark.png"

# The smallest window: every sidebar entry, open and collapsed, is still whole
# (the settings entry is the last one) and the settings page fits its texts.
xdotool windowsize "$win_id" 960 640
wait_for 20 "window at its minimum size" has_size 960 640
sleep 1
shot "$artifacts/main-dark-min.png"
click 60 513
wait_for 20 "settings page at the minimum size" is_accent 60 513
sleep 0.5
shot "$artifacts/settings-dark-min.png"
click 24 592
wait_for 20 "sidebar collapsed" cfg_has '"sidebar_collapsed": true,'
sleep 0.5
is_accent 14 513 || fail "settings entry of the collapsed sidebar"
shot "$artifacts/settings-dark-min-collapsed.png"
click 30 596
wait_for 20 "light theme again" cfg_has '"theme": "light",'
sleep 0.5
shot "$artifacts/settings-light-min-collapsed.png"
click 30 73
wait_for 20 "channel page, collapsed" is_accent 14 73
sleep 0.5
shot "$artifacts/main-light-min-collapsed.png"
# Back to the dark theme for the restart below.
click 30 596
wait_for 20 "dark theme again" cfg_has '"theme": "dark",'
stop_program

# The dark theme comes back at the next start.
start_program
wait_for 60 "start view ready (dark)" is_accent 472 92
wait_for 20 "start view in the dark theme" is_dark 600 400
sleep 1
shot "$artifacts/start-dark.png"
stop_program

grep -q '"max_per_kw": 37,' "$cfg" || fail "setting lost after restart"
echo "real program: start and main view in both themes, settings saved; screenshots in $artifacts"
