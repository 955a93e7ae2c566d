#!/usr/bin/env bash
# The daily picks in the real program under a private Xvfb, twice: at the
# normal size and in UHD. Each time the grid must show the thumbnails and,
# for the picture the archive cannot serve, "缩略图加载失败" as soon as that
# fails (the failure comes late, after the grid was painted, and nothing else
# lays the page out again); then two of the four pictures are unchecked and
# exactly the two checked ones must land in the save folder. The UHD
# thumbnails come from the normal size, while the download keeps UHD.
#
# The program keeps its real archive host. The test runs in private user,
# mount and network namespaces: a private /etc/hosts maps that host to
# 127.0.0.1, a CA bundle with the test's own authority is bind-mounted over
# the system's, and the test's TLS server listens on port 443 inside. Nothing
# leaves the namespace and nothing of the system changes.
#
# usage: daily_picks.sh PROGRAM ARTIFACTS_DIR
set -euo pipefail
# The window title is Chinese; the X tools need a UTF-8 locale to match it.
export LC_ALL=C.UTF-8
program=$1
artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${TAVO_DAILY_NS:-} ]]; then
  unshare -rmn true 2>/dev/null || {
    echo "SKIP: unshare -rmn is not allowed here" >&2
    exit 77
  }
  exec unshare -rmn env TAVO_DAILY_NS=1 "$0" "$@"
fi

host=cn.bing.com
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/tavo-daily-XXXXXX)
xvfb_pid=""
app_pid=""
srv_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill -9 "$app_pid" 2>/dev/null || true
  [[ -n $srv_pid ]] && kill "$srv_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -n ${win_x:-} ]] && import -window root -crop "1100x720+$win_x+$win_y" +repage \
    "$artifacts/daily-picks-failed.png" 2>/dev/null
  [[ -f $work/app.log ]] && sed 's/^/  app: /' "$work/app.log" >&2
  [[ -f $work/server.log ]] && sed 's/^/  server: /' "$work/server.log" >&2
  exit 1
}

# The network of this namespace: loopback only.
ip link set lo up

# A throwaway authority and a certificate for the archive's host.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TavoDailyTestCA \
    -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n' "$host" >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem
) >/dev/null 2>&1 || fail "test certificates"

# Name and trust, for this mount namespace only.
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$work/hosts"
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/ca-bundle.crt"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt

# Three of the four pictures of the archive, each above the download's size
# floor; their UHD files are above the thumbnail limit of 800 KiB.
mkdir -p "$work/pics"
i=0
for id in A B C; do
  i=$((i + 1))
  convert -size 480x270 -seed "$i" plasma:fractal -quality 95 "$work/pics/$id.jpg"
  (($(stat -c %s "$work/pics/$id.jpg") > 10240)) || fail "picture $id too small"
  convert -size 1400x800 -seed "$i" xc:gray +noise Random -quality 95 "$work/pics/${id}_UHD.jpg"
  (($(stat -c %s "$work/pics/${id}_UHD.jpg") > 819200)) || fail "UHD picture $id too small"
done

python3 "$here/daily_picks_server.py" "$work/server.pem" "$work/server.key" "$work/pics" \
  >"$work/server.log" 2>&1 &
srv_pid=$!
end=$((SECONDS + 30))
until curl -s -o /dev/null --cacert "$work/ca.pem" "https://$host/ping"; do
  ((SECONDS < end)) || fail "TLS server did not start"
  sleep 0.2
done

# Private folders in place of the user's; no proxies.
for d in home config cache data appdata profile temp run; do mkdir -p "$work/$d"; done
chmod 700 "$work/run"
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run APPDATA=$work/appdata \
  USERPROFILE=$work/profile TEMP=$work/temp NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  ASAN_OPTIONS=detect_leaks=0
save="$USERPROFILE/Pictures/塔沃图片/每日精选"

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
xvfb_pid=$!
read -r -t 30 -u "$fd" num || fail "Xvfb did not start"
export DISPLAY=":$num"

"$program" >"$work/app.log" 2>&1 &
app_pid=$!
id=""
end=$((SECONDS + 60))
until id=$(xdotool search --onlyvisible --name '^岚栖馆$' 2>/dev/null | head -n1) && [[ -n $id ]]; do
  ((SECONDS < end)) || fail "no window"
  sleep 0.3
done
info=$(xwininfo -id "$id")
win_x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
win_y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")

shot() { import -window root -crop "1100x720+$win_x+$win_y" +repage "$1"; }
pixel() {
  import -window root -crop "1x1+$((win_x + $1))+$((win_y + $2))" txt:- |
    sed -n 's/.*srgb(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p'
}
is_accent() {
  local r g b
  read -r r g b < <(pixel "$1" "$2")
  ((r < 80 && b > 200))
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
click() { xdotool mousemove "$((win_x + $1))" "$((win_y + $2))" click 1; }
served() { grep -o -- "$1" "$work/server.log" 2>/dev/null | wc -l; }

# What the thumbnail box of grid column COL shows in the picture FILE: the
# size of what stands out from the box's own colour, its corners left out.
# A picture fills the box; the failure text is one line of seven characters.
inked() { # inked FILE COL
  convert "$1" -crop "199x96+$((194 + 227 * $2))+114" +repage -fuzz 12% -trim -format '%w %h' info: 2>/dev/null
}
grid_shows() { # grid_shows WHAT... (pic or failed, one per column)
  local c=0 w h
  shot "$work/grid.png"
  for want in "$@"; do
    read -r w h < <(inked "$work/grid.png" "$c")
    case $want in
      pic) ((w > 190 && h > 90)) || return 1 ;;
      failed) ((w > 60 && w < 120 && h > 6 && h < 20)) || return 1 ;;
    esac
    c=$((c + 1))
  done
}
# The checkbox of grid column COL.
box_checked() { is_accent "$((191 + 227 * $1))" 226; }
box_unchecked() { ! box_checked "$1"; }
uncheck() { # uncheck COL...
  for c in "$@"; do
    wait_for 20 "column $c checked" box_checked "$c"
    click "$((194 + 227 * c))" 231
    wait_for 20 "column $c unchecked" box_unchecked "$c"
  done
}
asked() { (($(served "$1") >= $2)); }
uhd_asked() { served '_UHD.jpg'; }
saved_count() { find "$save" -maxdepth 1 -type f -name '*.jpg' 2>/dev/null | wc -l; }
saved() { (($(saved_count) == $1)); }
check_saved() { # check_saved PICTURE...
  mapfile -t files < <(find "$save" -maxdepth 1 -type f | sort)
  ((${#files[@]} == $#)) || fail "expected $# files in $save, found: ${files[*]}"
  got=$(for f in "${files[@]}"; do sha256sum <"$f"; done | sort)
  want=$(for p in "$@"; do sha256sum <"$work/pics/$p.jpg"; done | sort)
  [[ $got == "$want" ]] || fail "the saved files are not the pictures $*"
}

wait_for 60 "start view ready" is_accent 472 92
click 472 92
wait_for 20 "main view" is_accent 150 73

# The daily-picks entry is the eleventh of the sidebar.
click 60 473
wait_for 20 "daily-picks page" is_accent 200 78

# Normal size: the archive's order A B C D.
click 244 78
wait_for 30 "archive asked" asked 'GET /HPImageArchive.aspx?format=js&idx=0&n=8&mkt=zh-CN' 1
wait_for 30 "thumbnails asked" asked '_1920x1080.jpg' 4
wait_for 30 "three thumbnails and the failure of the fourth" grid_shows pic pic pic failed
shot "$artifacts/daily-picks.png"
uncheck 1 3
click 808 78
wait_for 60 "two pictures saved" saved 2
sleep 2 # a third file would have come with the other two
check_saved A C

# UHD: the archive's order is now D C B A.
click 631 78
wait_for 20 "UHD checked" is_accent 626 78
click 244 78
wait_for 30 "archive asked again" asked 'GET /HPImageArchive.aspx' 2
# Normal-size requests so far: four thumbnails and two downloads, then the
# four thumbnails of this list.
wait_for 30 "thumbnails asked again" asked '_1920x1080.jpg' 10
wait_for 30 "the failure of the first and three thumbnails" grid_shows failed pic pic pic
shot "$artifacts/daily-picks-uhd.png"
(($(uhd_asked) == 0)) || fail "a thumbnail was asked for in UHD"
uncheck 0 2
click 808 78
wait_for 60 "two UHD pictures saved" saved 4
sleep 2
shot "$artifacts/daily-picks-done.png"
check_saved A C A_UHD C_UHD
(($(uhd_asked) == 2)) || fail "the download asked for other than two UHD pictures"
echo "daily picks: thumbnails and failures shown at once; two checked pictures of four saved at each size in $save"
