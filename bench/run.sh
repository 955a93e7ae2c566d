#!/usr/bin/env bash
# Download benchmark: our engine against aria2c and curl --parallel on one
# loopback server, at concurrency 1 and 8, on a set of many small pictures and
# a set of fewer large ones. Builds its own Release binaries (no sanitizers).
# Usage: bench/run.sh [SMALL_COUNT] [LARGE_COUNT]
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-2000}
LARGE=${2:-64}
for tool in aria2c curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/setup.sh installs it)"; exit 2; }
done

BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_SANITIZE=OFF -DTAVO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_server bench_download -j6 >/dev/null

WORK=$(mktemp -d /tmp/tavo-bench-XXXXXX)
# No proxy may sit between the tools and the loopback server.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy
mkfifo "$WORK/ctl"
"$BUILD/bench/bench_server" "$SMALL" "$LARGE" <"$WORK/ctl" >"$WORK/port" &
SERVER=$!
exec 3>"$WORK/ctl"
cleanup() {
  exec 3>&-
  wait "$SERVER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -s $WORK/port ]] && break; sleep 0.1; done
PORT=$(head -1 "$WORK/port")
BASE="http://127.0.0.1:$PORT"

: >"$WORK/small.txt"
for ((i = 0; i < SMALL; i++)); do echo "$BASE/s/$i.jpg" >>"$WORK/small.txt"; done
: >"$WORK/large.txt"
for ((i = 0; i < LARGE; i++)); do echo "$BASE/l/$i.jpg" >>"$WORK/large.txt"; done

now() { date +%s.%N; }
# Sorted content digests of the pictures saved under a folder.
digests() { find "$1" -type f ! -name '*.part' -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort; }

RESULTS="$WORK/results.txt"
: >"$RESULTS"
run_one() {  # set conc tool
  local set=$1 conc=$2 tool=$3 out="$WORK/out-$1-$2-$3" list="$WORK/$1.txt" t0 t1 rss=-
  rm -rf "$out"
  mkdir -p "$out"
  t0=$(now)
  case $tool in
    ours)
      local line
      line=$("$BUILD/bench/bench_download" "$list" "$out" "$conc")
      rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
      ;;
    aria2c)
      aria2c -q -i "$list" -d "$out" -j "$conc" --max-connection-per-server=1 --split=1 \
        --file-allocation=none --auto-file-renaming=false --allow-overwrite=true \
        --summary-interval=0 --console-log-level=error --enable-http-keep-alive=true
      ;;
    curl)
      sed 's/.*/url = "&"/' "$list" >"$WORK/curl.cfg"
      curl -sS --no-progress-meter --fail -Z --parallel-max "$conc" --remote-name-all --output-dir "$out" \
        --noproxy '*' -K "$WORK/curl.cfg"
      ;;
  esac
  t1=$(now)
  local files bytes
  files=$(find "$out" -type f ! -name '*.part' | wc -l)
  bytes=$(find "$out" -type f ! -name '*.part' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  digests "$out" >"$WORK/digests-$set-$conc-$tool"
  echo "$set $conc $tool $t0 $t1 $files $bytes $rss" >>"$RESULTS"
  rm -rf "$out"
}

for set in small large; do
  for conc in 1 8; do
    for tool in ours aria2c curl; do run_one "$set" "$conc" "$tool"; done
  done
done

# Every run must have saved the same pictures.
same=yes
for f in "$WORK"/digests-*; do
  cmp -s "$f" "$WORK/digests-small-1-ours" || cmp -s "$f" "$WORK/digests-large-1-ours" || same=no
done
for f in "$WORK"/digests-small-*; do cmp -s "$f" "$WORK/digests-small-1-ours" || same=no; done
for f in "$WORK"/digests-large-*; do cmp -s "$f" "$WORK/digests-large-1-ours" || same=no; done

python3 - "$RESULTS" "$same" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
res = {}
for set_, conc, tool, t0, t1, files, nbytes, rss in rows:
    secs = float(t1) - float(t0)
    res[(set_, conc, tool)] = (secs, int(files), int(nbytes), rss)
print(f"{'set':6} {'conc':>4} {'tool':7} {'files':>6} {'MB':>8} {'sec':>8} {'files/s':>9} {'MB/s':>8} {'ours/x':>7} {'peak RSS':>9}")
for (set_, conc, tool), (secs, files, nbytes, rss) in res.items():
    ours = res[(set_, conc, "ours")][0]
    ratio = secs / ours if ours else 0  # >1: we are faster
    mem = f"{int(rss)/1024:.1f} MiB" if rss != "-" else ""
    print(f"{set_:6} {conc:>4} {tool:7} {files:6d} {nbytes/1e6:8.1f} {secs:8.3f} {files/secs:9.1f} "
          f"{nbytes/1e6/secs:8.1f} {ratio:7.2f} {mem:>9}")
print("ours/x: the peer's time divided by ours (above 1: we are faster)")
print("same pictures saved by every run:", sys.argv[2])
PY
