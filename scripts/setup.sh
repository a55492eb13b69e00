#!/usr/bin/env bash
# Installs every package that building and testing the system needs on a Debian machine.
# Quiet and quick when everything is already there. Must run as root (or through sudo).
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libflac++-dev libflac-dev
    libavformat-dev libavcodec-dev libavutil-dev libwavpack-dev ffmpeg wavpack
    sox flac iproute2 python3 python3-crcmod
    libasound2-dev
    nftables
    clang llvm libclang-rt-14-dev
    rsyslog systemd dpkg-dev file util-linux
    libssl-dev lintian bash-completion man-db
    libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev libpcre2-dev
    mpd mpc ncmpcpp python3-mpd tmux
    chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo "$0" "$@"
    fi
    echo "setup: installing ${missing[*]} needs root" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
