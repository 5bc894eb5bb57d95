#!/usr/bin/env bash
# Runs the benchmark suite: traybridge on a virtual display with a tray, in
# network and PID namespaces of its own (scripts/isolated), against the
# baselines of the same run. Prints a Markdown table (see docs/performance.md).
#
#   bench/run.sh [--bin DIR] [--label TEXT] [tb_bench options]
#
# --bin DIR   where the traybridge and ctlrunner under test are (default: the
#             build's bin folder); the bench programs always come from the build.
# TB_BUILD_DIR names the build folder (default: build-bench, a Release build
# like the one users get, configured here when it is missing).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TB_BUILD_DIR:-$root/build-bench}"
if [[ -z "${TB_BENCH_ISOLATED:-}" ]]; then
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTB_BUILD_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" --target traybridge ctlrunner tb_bench tb_ticks >/dev/null
    export TB_BENCH_ISOLATED=1
    exec "$root/scripts/isolated" "$0" "$@"
fi

bin="$build/bin"
label="traybridge ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown))"
args=()
while (($#)); do
    case "$1" in
    --bin) bin=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done

# shellcheck source=../scripts/lib/desktop.sh
source "$root/scripts/lib/desktop.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# traybridge needs a tray, its five settings and ctlrunner beside it; its copy
# keeps start.log out of the build.
app="$work/app"
files="$work/files"
mkdir -p "$app" "$files" "$work/home" "$work/tmp"
cp "$bin/traybridge" "$bin/ctlrunner" "$app/"
for name in webui-launch.sh progress-bar.py tcp-server.py; do
    printf '#!/bin/sh\n' >"$files/$name"
    chmod +x "$files/$name"
done
"$build/bin/tb-settings" --root "$work/registry" fill \
    --bat "$files/webui-launch.sh" --python "$(readlink -f "$(command -v python3)")" \
    --progress-bar "$files/progress-bar.py" --tcp-server "$files/tcp-server.py" \
    --systray "$app/traybridge" >/dev/null

start_desktop "$work" || exit 1
# Other work on the machine blurs the figures less at a higher priority (root only).
renice -n -10 $$ >/dev/null 2>&1 || true
echo "bench: $(nproc) cores, $(uname -r); program: $bin/traybridge" >&2
HOME="$work/home" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: \
    TRAYBRIDGE_REGISTRY_ROOT="$work/registry" TRAYBRIDGE_BOX_LOG="$work/boxes.log" TMPDIR="$work/tmp" \
    "$build/bin/tb_bench" --traybridge "$app/traybridge" --ticks "$build/bin/tb_ticks" \
    --store "$work" --label "$label" "${args[@]}"
