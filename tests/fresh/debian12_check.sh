#!/usr/bin/env bash
# Runs the README's test command as a new user would: on a minimal Debian 12
# (debootstrap --variant=minbase, Debian's own package sources only), in a
# fresh clone, the way CI runs it (.ci/run as root, CI=true).
#
#   tests/fresh/debian12_check.sh [--fresh] REPO [ROOT]
#
# REPO  the repository whose checked-out commit is tested (committed state only)
# ROOT  the Debian 12 root, built once (default /var/tmp/tavo-debian12-root);
#       later runs reuse it with the packages the first run installed.
# --fresh  start again from the root as debootstrap left it.
#
# Needs root (debootstrap, chroot, mounts). The chroot runs in a private mount
# namespace, so its /proc, /sys and /dev mounts vanish with it. Passed through:
# CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL, proxy and certificate
# variables; a local certificate authority (/usr/local/share/ca-certificates)
# and the npm settings are copied in, for machines that reach the registries
# through one. MIRROR and SECURITY_MIRROR choose the Debian mirrors.
set -euo pipefail

fresh=0
if [[ ${1:-} == --fresh ]]; then
  fresh=1
  shift
fi
if [[ $# -lt 1 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
repo=$(cd "$1" && pwd)
root=$(realpath -m "${2:-/var/tmp/tavo-debian12-root}")
pristine=$root.pristine.tar
mirror=${MIRROR:-http://deb.debian.org/debian}
security=${SECURITY_MIRROR:-http://deb.debian.org/debian-security}
commit=$(git -C "$repo" rev-parse HEAD)
say() { echo "fresh-check: $*"; }

if ((fresh)) && [[ -f $pristine ]]; then
  say "resetting $root"
  rm -rf "$root"
fi
if [[ ! -f $root/.tavo-root-ready ]]; then
  if [[ -f $pristine ]]; then
    mkdir -p "$root"
    tar -C "$root" -xf "$pristine"
  else
    command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
    say "building a minimal Debian 12 root in $root (log: $root.debootstrap.log)"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
      say "debootstrap failed; see $root.debootstrap.log"
      exit 1
    }
    # What the installer leaves on every Debian 12: all three suites, a hosts file.
    cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
    [[ -f $root/etc/hosts ]] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
    tar -C "$root" -cf "$pristine" .
  fi
  touch "$root/.tavo-root-ready"
fi

# The local certificate authority and npm settings of this machine, if any.
if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  # Already-installed ca-certificates does not see new files by itself.
  [[ -x $root/usr/sbin/update-ca-certificates ]] &&
    chroot "$root" /usr/sbin/update-ca-certificates >/dev/null 2>&1 || true
fi
npmrc=$root/root/.npmrc
: >"$npmrc"
[[ -f $HOME/.npmrc ]] && cat "$HOME/.npmrc" >>"$npmrc"
if command -v npm >/dev/null; then
  global=$(npm config get globalconfig 2>/dev/null || true)
  [[ -n $global && -f $global ]] && cat "$global" >>"$npmrc"
fi

say "cloning $repo at $commit"
rm -rf "$root/root/tavo"
git clone -q --no-checkout "$repo" "$root/root/tavo"
git -C "$root/root/tavo" checkout -q --detach "$commit"

vars=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  TERM=dumb CI=true)
while IFS= read -r v; do
  if [[ $v =~ ^(CMAKE_BUILD_PARALLEL_LEVEL|CTEST_PARALLEL_LEVEL)$ ||
    $v =~ ^(http|https|no|all)_proxy$ || $v =~ ^(HTTP|HTTPS|NO|ALL)_PROXY$ ||
    $v =~ (CERT|CA_BUNDLE|CAINFO|_CA_|^SSL_) ]]; then
    vars+=("$v=${!v}")
  fi
done < <(compgen -e)

say "running .ci/run in the root"
start=$SECONDS
set +e
unshare --mount --propagation private -- bash -c '
  set -e
  r=$1
  shift
  mount --rbind /dev "$r/dev"
  mount -t tmpfs -o mode=1777 shm "$r/dev/shm"
  mount --bind /proc "$r/proc"
  mount --rbind /sys "$r/sys"
  exec chroot "$r" /usr/bin/env -i "$@" /bin/bash -c "cd /root/tavo && .ci/run"
' bash "$root" "${vars[@]}"
rc=$?
set -e
say "exit $rc after $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
exit $rc
