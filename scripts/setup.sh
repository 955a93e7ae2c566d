#!/usr/bin/env bash
# Installs what building, running and testing need, when it is missing:
# Debian packages, then the page tests' npm packages. The package managers'
# output goes to build/setup.log; the screen gets a line per step.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  cmake g++ pkg-config ninja-build
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libbrotli-dev brotli libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth x11-utils xdotool xdg-utils xdg-user-dirs fonts-noto-cjk fonts-noto-color-emoji
  chromium bind9-dnsutils nodejs npm openssl curl aria2 wget2 imagemagick iproute2 python3
)

LOG=build/setup.log
mkdir -p build
: >"$LOG"

# Runs a step with its output in the log; on failure says where to look.
quietly() {
  local what=$1
  shift
  echo "=== $what: $*" >>"$LOG"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "setup: $what failed; see $PWD/$LOG" >&2
    grep -E '^(E:|npm ERR!|npm error)' "$LOG" | tail -n 3 >&2 || true
    exit 1
  fi
}

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# The machine may bring its own node and npm; do not replace them. Without
# them, Debian's nodejs and npm are installed with the rest.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  SUDO=()
  [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
  quietly "apt-get update" "${SUDO[@]}" apt-get update
  quietly "apt-get install" "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Again when the lock file is newer than the installed tree (a changed pin).
page=tests/page
if [[ -f $page/package.json ]] &&
  [[ ! -f $page/node_modules/.package-lock.json || $page/package-lock.json -nt $page/node_modules/.package-lock.json ]]; then
  echo "setup: installing the page tests' npm packages"
  quietly "npm ci" bash -c "cd $page && npm ci --no-audit --no-fund --loglevel=error"
fi
