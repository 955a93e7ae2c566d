#!/usr/bin/env bash
# Download benchmark: our engine against curl -Z, wget2 and aria2c, and against
# plain libcurl as the transport's ceiling, on one loopback server, on a set of
# many small pictures and a set of fewer large ones. Every repeat runs the
# tools of one set and concurrency back to back in a fresh random order, so
# that all of them see the same load; the table gives the minimum and the
# median of the repeats. Builds its own Release binaries (no sanitizers).
# Usage: bench/run.sh [SMALL_COUNT] [LARGE_COUNT] [REPEATS]
# Environment: BENCH_CONC (default "1 8"), BENCH_BEFORE (a bench_download of
# another build, run as the contender "before"), BENCH_TOOLS (default all).
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-20000}
LARGE=${2:-256}
REPEATS=${3:-5}
CONCS=${BENCH_CONC:-1 8}
BEFORE=${BENCH_BEFORE:-}
TOOLS=${BENCH_TOOLS:-ours libcurl curl wget2 aria2c}
[[ -n $BEFORE ]] && TOOLS="$TOOLS before"

for tool in aria2c curl wget2 python3 shuf; do
  command -v "$tool" >/dev/null || scripts/setup.sh
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing"; exit 2; }
done

BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_SANITIZE=OFF -DTAVO_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_server bench_download bench_libcurl -j4 >/dev/null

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
# Building the corpus takes a while on a busy machine.
for _ in $(seq 3000); do [[ -s $WORK/port ]] && break; sleep 0.1; done
PORT=$(head -1 "$WORK/port")
[[ -n $PORT ]] || { echo "bench: the server did not start"; exit 1; }
BASE="http://127.0.0.1:$PORT"

seq 0 $((SMALL - 1)) | sed "s|.*|$BASE/s/&.jpg|" >"$WORK/small.txt"
seq 0 $((LARGE - 1)) | sed "s|.*|$BASE/l/&.jpg|" >"$WORK/large.txt"
sed 's/.*/url = "&"/' "$WORK/small.txt" >"$WORK/small.curl"
sed 's/.*/url = "&"/' "$WORK/large.txt" >"$WORK/large.curl"

now() { date +%s.%N; }
# Sorted content digests of the pictures saved under a folder.
digests() { find "$1" -type f ! -name '*.part' -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort; }

RESULTS="$WORK/results.txt"
: >"$RESULTS"
same=yes
run_one() {  # set conc tool
  local set=$1 conc=$2 tool=$3 out="$WORK/out" list="$WORK/$1.txt" t0 t1 rss=-
  rm -rf "$out"
  mkdir -p "$out"
  sync
  t0=$(now)
  # A tool that fails is still timed; its pictures show the damage below.
  case $tool in
    ours | before)
      local bin="$BUILD/bench/bench_download"
      [[ $tool == before ]] && bin=$BEFORE
      # Into a file, not a command substitution: that would time a forked
      # shell too, which no other tool pays for.
      "$bin" "$list" "$out" "$conc" >"$WORK/line" || echo "bench: $tool failed" >&2
      rss=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$WORK/line")
      rss=${rss:--}
      ;;
    libcurl)
      "$BUILD/bench/bench_libcurl" "$list" "$out" "$conc" || echo "bench: $tool failed" >&2
      ;;
    curl)
      curl -sS --no-progress-meter --fail -Z --parallel-max "$conc" --remote-name-all \
        --output-dir "$out" --noproxy '*' -K "$WORK/$set.curl" || echo "bench: $tool failed" >&2
      ;;
    wget2)
      wget2 --no-config -q --max-threads="$conc" -i "$list" -P "$out" ||
        echo "bench: $tool failed" >&2
      ;;
    aria2c)
      aria2c --no-conf --auto-save-interval=0 --deferred-input=true -q -i "$list" -d "$out" \
        -j "$conc" --max-connection-per-server=1 --split=1 --file-allocation=none \
        --auto-file-renaming=false --allow-overwrite=true --summary-interval=0 \
        --console-log-level=error --enable-http-keep-alive=true || echo "bench: $tool failed" >&2
      ;;
  esac
  t1=$(now)
  local files bytes
  files=$(find "$out" -type f ! -name '*.part' | wc -l)
  bytes=$(find "$out" -type f ! -name '*.part' -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  digests "$out" >"$WORK/digests"
  if [[ -f $WORK/expected-$set ]]; then
    cmp -s "$WORK/digests" "$WORK/expected-$set" || { same=no; echo "bench: $tool saved other pictures ($set, $conc)" >&2; }
  else
    mv "$WORK/digests" "$WORK/expected-$set"
  fi
  echo "$set $conc $tool $t0 $t1 $files $bytes $rss" >>"$RESULTS"
  rm -rf "$out"
}

for ((r = 1; r <= REPEATS; r++)); do
  for set in small large; do
    for conc in $CONCS; do
      # shellcheck disable=SC2086
      for tool in $(shuf -e $TOOLS); do run_one "$set" "$conc" "$tool"; done
    done
  done
  echo "bench: repeat $r of $REPEATS done" >&2
done

python3 - "$RESULTS" "$same" "$TOOLS" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
tools = sys.argv[3].split()
runs = {}
for set_, conc, tool, t0, t1, files, nbytes, rss in rows:
    runs.setdefault((set_, int(conc), tool), []).append(
        (float(t1) - float(t0), int(files), int(nbytes), None if rss == "-" else int(rss)))
print("| set | conc | tool | files | min s | median s | files/s (median) | files/s (best) "
      "| MB/s (median) | peer time / ours | peak RSS |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for key in sorted({(s, c) for s, c, _ in runs}, key=lambda k: (k[0] != "small", k[1])):
    ours = statistics.median(r[0] for r in runs[key + ("ours",)]) if key + ("ours",) in runs else 0
    for tool in tools:
        rs = runs.get(key + (tool,))
        if not rs:
            continue
        times = [r[0] for r in rs]
        lo, med = min(times), statistics.median(times)
        files, nbytes = rs[0][1], rs[0][2]
        rss = [r[3] for r in rs if r[3] is not None]
        mem = f"{max(rss) / 1024:.1f} MiB" if rss else ""
        ratio = f"{med / ours:.2f}" if ours and tool != "ours" else ""
        print(f"| {key[0]} | {key[1]} | {tool} | {files} | {lo:.3f} | {med:.3f} | {files / med:,.0f} "
              f"| {files / lo:,.0f} | {nbytes / 1e6 / med:,.0f} | {ratio} | {mem} |")
print(f"\n{len(rows)} runs; peer time / ours: the peer's median time over ours (above 1: we are faster).")
print("same pictures saved by every run:", sys.argv[2])
PY
