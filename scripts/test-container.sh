#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian 12 root made with mmdebstrap from this
# machine's package sources, booted with systemd-nspawn (systemd its PID 1, on a loopback of its
# own), the .deb installed there with apt, and the service driven as an operator would
# (packaging/checks/container/checks.sh says what is checked).
#
#   scripts/test-container.sh [--use-dist] [--watchdog]
#
# --use-dist   install the .deb that scripts/package.sh left in dist/ (as scripts/test.sh does,
#              after its packages step); without it the .deb is built first (package.sh --deb)
# --watchdog   also systemd's own watchdog: a frozen velmora (SIGSTOP) killed after WatchdogSec
#              (90 s) and started again; about two minutes more
#
# The stall check runs the test build's velmora (VELMORA_BUILD_DIR, default build/; built when
# missing), whose test-only settings make a stalled loop; the release .deb has none.
# The root is cached in $VELMORA_CACHE_DIR (default ~/.cache/velmora), one tarball named by a
# hash of its package list and sources; each run boots a fresh copy of it.
#
# Needs root (via sudo when there is one), mmdebstrap and systemd-nspawn. A container that cannot
# be made or booted is a failure with one line that says why, never a silent pass.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=test-container.sh
checks=$root/packaging/checks/container

cannot_boot() {
    echo "$name: CONTAINER NOT BOOTED: $*; the package was not checked under systemd" >&2
    exit 1
}

use_dist=0
watchdog=0
for arg in "$@"; do
    case $arg in
        --use-dist) use_dist=1 ;;
        --watchdog) watchdog=1 ;;
        *) echo "usage: scripts/test-container.sh [--use-dist] [--watchdog]" >&2; exit 2 ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then exec sudo -E "$0" "$@"; fi
    cannot_boot "needs root (systemd-nspawn, mmdebstrap), and there is no sudo"
fi
"$root/scripts/apt-install.sh" mmdebstrap systemd-container || cannot_boot "mmdebstrap and systemd-container cannot be installed"

# The package and the test build.
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "$name: no project version in CMakeLists.txt" >&2; exit 1; }
deb=$root/dist/velmora_${version}_$(dpkg --print-architecture).deb
if [ "$use_dist" = 0 ]; then
    "$root/scripts/package.sh" --deb
fi
[ -f "$deb" ] || { echo "$name: $deb is missing (scripts/package.sh)" >&2; exit 1; }
build=${VELMORA_BUILD_DIR:-$root/build}
if ! grep -q -a VELMORA_TEST_BLOCK_TASK_LOOP "$build/src/velmora" 2>/dev/null; then
    "$root/scripts/build.sh" --target velmora "$build" Debug
    grep -q -a VELMORA_TEST_BLOCK_TASK_LOOP "$build/src/velmora" ||
        { echo "$name: $build/src/velmora is not a test build (VELMORA_TESTS=ON)" >&2; exit 1; }
fi

# The root: systemd, what the .deb depends on (there is no network inside, so apt must find it
# all there; the first of each set of alternatives) and what the checks use. The host's
# sources, and its Acquire settings (a snapshot's old Release files, a proxy), so that it comes
# from where this machine's packages come from.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[|(].*//; s/[[:space:]]//g' | sed '/^$/d' | sort -u | paste -sd,)
packages=systemd,systemd-sysv,dbus,passwd,curl,procps,$depends
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
done
((${#sources[@]} > 0)) || cannot_boot "this machine has no apt sources to make the root from"
acquire=$(apt-config dump Acquire | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy|Retries) ' || true)
cache=${VELMORA_CACHE_DIR:-$HOME/.cache/velmora}
key=$( (echo "$packages"; echo "$acquire"; cat "${sources[@]}"; mmdebstrap --version) | sha256sum | cut -c1-16)
tarball=$cache/container-root-$key.tar
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
    echo "$name: making the Debian 12 root (cached as $tarball)"
    aptopts=()
    while IFS= read -r line; do [ -n "$line" ] && aptopts+=("--aptopt=$line"); done <<<"$acquire"
    # mmdebstrap takes the format from the name's ending.
    partial=$cache/partial-$key.tar
    mmdebstrap --quiet --variant=minbase --include="$packages" "${aptopts[@]}" bookworm "$partial" "${sources[@]}" ||
        { rm -f "$partial"; cannot_boot "mmdebstrap could not make the root"; }
    # One root is kept: the one for the current package list.
    rm -f "$cache"/container-root-*.tar
    mv "$partial" "$tarball"
fi

# A fresh copy of the root for this run, with what the checks need in /root.
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-container.XXXXXX")
machine=velmora-test-$$
nspawn_pid=
cleanup() {
    local status=$?
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # nspawn passes SIGTERM on as the container's orderly halt.
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
cp "$deb" "$work/root/root/velmora.deb"
install -D -m 755 "$build/src/velmora" "$work/root/opt/velmora-test/velmora"
cp "$checks/checks.sh" "$root/packaging/checks/common.sh" "$work/root/root/"
# The figures the guide gives, which the container measures.
security=$(sed -n 's/.*`systemd-analyze security velmora` rates it \([0-9.]*\).*/\1/p' "$root/docs/deployment.md" | head -1)
echo "$machine" >"$work/root/etc/hostname"

systemd-nspawn --quiet --directory="$work/root" --machine="$machine" --boot --register=no --keep-unit \
    --private-network --console=pipe </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 150); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$leader" ] || cannot_boot "systemd-nspawn started no systemd: $(grep -v 'remove disk file system' "$work/console.log" | tr '\n' ' ')"

# inside [SECONDS] COMMAND...: the command in the container's namespaces with a clean
# environment, ended after SECONDS (default 30) so that nothing hangs the run.
inside() {
    local limit=30
    if [[ $1 =~ ^[0-9]+$ ]]; then limit=$1; shift; fi
    timeout --kill-after=5 "$limit" nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
        env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}
# Until its systemd has made its bus socket, systemctl cannot ask.
state=
for _ in $(seq 300); do
    state=$(inside 60 systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.2
done
case $state in
    running | degraded) ;;
    *) cannot_boot "the container's systemd did not finish booting (state: ${state:-none})" ;;
esac

echo "$name: container $machine booted (systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')), checking velmora $version"
status=0
inside 900 bash /root/checks.sh "$version" "${security:-unknown}" "$watchdog" || status=$?
if [ "$status" -ne 0 ]; then
    echo "$name: the service's journal in the container:" >&2
    inside journalctl --no-pager -n 60 -u velmora >&2 || true
    exit "$status"
fi
