#!/usr/bin/env bash
# Installs what building, running and testing need, when it is missing:
# Debian packages, then the page tests' npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  cmake g++ pkg-config ninja-build
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libbrotli-dev brotli libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth x11-utils xdotool xdg-utils xdg-user-dirs fonts-noto-cjk fonts-noto-color-emoji
  chromium bind9-dnsutils nodejs npm openssl curl aria2 wget2 imagemagick iproute2 python3
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# The machine may bring its own node and npm; do not replace them.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f tests/page/package.json && ! -d tests/page/node_modules ]]; then
  echo "setup: installing the page tests' npm packages"
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error)
fi
