#!/usr/bin/env bash
# Installs everything needed to build and test qev-connect on Debian 12 or later.
# Run as root. Safe to run again: it does nothing that is already done.
#   --list   print the package list and stop
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

# Every package here is in Debian 12 (bookworm) and in Debian 13 (trixie).
packages=(
    build-essential cmake pkg-config git ca-certificates
    clang libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libavcodec-dev libavutil-dev libswscale-dev libyuv-dev
    libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxinerama-dev libxtst-dev
    xvfb xauth x11-apps x11-utils x11-xserver-utils xdotool xclip xsel
    iproute2 procps openssl
    libsdl2-dev libfreetype-dev libharfbuzz-dev libdbus-1-dev
    fonts-inter fonts-jetbrains-mono fonts-materialdesignicons-webfont
    x11-xkb-utils dbus
    # systemd-analyze checks the service unit (tests/service)
    systemd
    # the glass-to-glass benchmark (bench/g2g): the reference VNC server and viewer
    tigervnc-scraping-server tigervnc-viewer
    # the main job turns its screenshots into PNG pictures
    netpbm
    # the desktop's window manager, under which the main window is minimised (tests/app)
    xfwm4
)

# Packages that Debian 12 lacks or ships too old: on Debian 12 they, and only
# they, come from the pinned Debian 13 suite. mbedtls must be 3.6 or later
# (TLS 1.3 server, EC J-PAKE); Montserrat is the interface's heading face.
newer_packages=(libmbedtls-dev fonts-montserrat)

# --list prints the packages this script installs, one a line, and does
# nothing else.
if [ "${1:-}" = --list ]; then
    printf '%s\n' "${packages[@]}" "${newer_packages[@]}"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    echo "setup: run this as root" >&2
    exit 1
fi

is_installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

mbedtls_ok() {
    local v
    v=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null) || return 1
    dpkg --compare-versions "$v" ge 3.6
}

updated=0
apt_update() {
    if [ "$updated" = 0 ]; then
        apt-get update -qq
        updated=1
    fi
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# On Debian 12, adds the Debian 13 suite from the mirror this machine already
# uses, pinned low so that nothing is ever taken from it unless asked for by
# name. Does nothing when the suite is already there.
add_pinned_trixie() {
    local mirror=""
    if [ -f /etc/apt/sources.list.d/qev-trixie.sources ] && [ -f /etc/apt/preferences.d/qev-trixie ]; then
        return 0
    fi
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
        mirror=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; exit}}' /etc/apt/sources.list)
    fi
    if [ -z "$mirror" ]; then
        echo "setup: cannot find this machine's Debian mirror in its apt configuration" >&2
        exit 1
    fi
    cat > /etc/apt/sources.list.d/qev-trixie.sources <<SRC
Types: deb
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    cat > /etc/apt/preferences.d/qev-trixie <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
    updated=0
}

missing=()
for p in "${packages[@]}"; do
    is_installed "$p" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    apt_update
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

newer_missing=()
for p in "${newer_packages[@]}"; do
    if [ "$p" = libmbedtls-dev ]; then
        mbedtls_ok || newer_missing+=("$p")
    else
        is_installed "$p" || newer_missing+=("$p")
    fi
done
if [ "${#newer_missing[@]}" -gt 0 ]; then
    if [ "$codename" = bookworm ]; then
        add_pinned_trixie
        apt_update
        # Each one named with its suite: only these and what they need that
        # Debian 12 cannot give come from Debian 13.
        named=()
        for p in "${newer_missing[@]}"; do named+=("$p/trixie"); done
        apt-get install -y -qq --no-install-recommends "${named[@]}"
    else
        apt_update
        apt-get install -y -qq --no-install-recommends "${newer_missing[@]}"
    fi
fi
if ! mbedtls_ok; then
    echo "setup: could not install mbedtls 3.6 or later" >&2
    exit 1
fi
for p in "${packages[@]}" "${newer_packages[@]}"; do
    if ! is_installed "$p"; then
        echo "setup: package $p is not installed" >&2
        exit 1
    fi
done
echo "setup: all dependencies are installed"
