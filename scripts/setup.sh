#!/usr/bin/env bash
# Installs everything needed to build and test qev-connect on Debian 12 or later.
# Run as root. Safe to run again: it does nothing that is already done.
set -euo pipefail

if [ "$(id -u)" != 0 ]; then
    echo "setup: run this as root" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
    build-essential cmake pkg-config git ca-certificates
    clang libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libavcodec-dev libavutil-dev libswscale-dev libyuv-dev
    libx11-dev libxext-dev libxfixes-dev libxdamage-dev libxrandr-dev libxinerama-dev libxtst-dev
    xvfb xauth x11-apps x11-utils x11-xserver-utils xdotool xclip xsel
    iproute2 procps openssl
    libsdl2-dev libfreetype-dev libharfbuzz-dev libdbus-1-dev
    fonts-inter fonts-montserrat fonts-jetbrains-mono fonts-materialdesignicons-webfont
    x11-xkb-utils dbus
    # systemd-analyze checks the service unit (tests/service)
    systemd
    # the glass-to-glass benchmark (bench/g2g): the reference VNC server and viewer
    tigervnc-scraping-server tigervnc-viewer
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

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

if [ "${#missing[@]}" -gt 0 ]; then
    apt_update
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! mbedtls_ok; then
    # mbedtls 3.6 (TLS 1.3 server, EC J-PAKE) arrived with Debian 13. On older
    # releases we add that suite from the mirror this machine already uses,
    # pinned low so that nothing else is ever taken from it.
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if [ "$codename" = bookworm ]; then
        mirror=""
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
    fi
    apt_update
    if [ "$codename" = bookworm ]; then
        apt-get install -y -qq --no-install-recommends -t trixie libmbedtls-dev
    else
        apt-get install -y -qq --no-install-recommends libmbedtls-dev
    fi
    if ! mbedtls_ok; then
        echo "setup: could not install mbedtls 3.6 or later" >&2
        exit 1
    fi
fi
echo "setup: all dependencies are installed"
