#!/usr/bin/env bash
# Proves scripts/setup.sh on a machine as a fresh Debian 12 would have it,
# on the machine at hand: removes what setup.sh adds to apt (the pinned
# Debian 13 suite and its pin) and the packages that can only come from
# there, refreshes apt's lists, runs setup.sh, and checks that every package
# of its list is installed afterwards. Then it shows, for each package, the
# version Debian 12 and Debian 13 offer, so that a name missing from either
# release is seen.
# Run by hand, as root; CI does not run it (it changes the machine's apt
# configuration and removes packages).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
    echo "check-fresh-setup: run this as root" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
started=$(date +%s)

echo "== removing the pinned Debian 13 suite and its pin"
rm -fv /etc/apt/sources.list.d/qev-trixie.sources /etc/apt/preferences.d/qev-trixie
if [ "$codename" = bookworm ]; then
    # What only that suite gives on Debian 12 goes too, so that setup.sh has
    # to bring it back the way a fresh machine gets it.
    only_newer=(libmbedtls-dev libmbedtls21 libmbedx509-7 libmbedcrypto16 fonts-montserrat)
    present=()
    for p in "${only_newer[@]}"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' && present+=("$p")
    done
    if [ "${#present[@]}" -gt 0 ]; then
        echo "== removing ${present[*]}"
        apt-get purge -y -qq "${present[@]}" >/dev/null
    fi
fi
apt-get update -qq

echo "== scripts/setup.sh"
bash scripts/setup.sh

echo "== every package of the list, as installed now"
failed=0
while read -r p; do
    v=$(dpkg-query -W -f='${Status} ${Version}\n' "$p" 2>/dev/null | awk '$3 == "installed" {print $4}')
    if [ -z "$v" ]; then
        printf '%-40s MISSING\n' "$p"
        failed=1
    else
        printf '%-40s %s\n' "$p" "$v"
    fi
done < <(bash scripts/setup.sh --list)

if [ "$codename" = bookworm ]; then
    echo "== where each name resolves: Debian 12 (bookworm) and Debian 13 (trixie)"
    while read -r p; do
        b=$(apt-cache madison "$p" 2>/dev/null | awk -F'|' '$3 ~ /bookworm\// {gsub(/ /, "", $2); print $2; exit}')
        t=$(apt-cache madison "$p" 2>/dev/null | awk -F'|' '$3 ~ /trixie\// {gsub(/ /, "", $2); print $2; exit}')
        printf '%-40s bookworm %-28s trixie %s\n' "$p" "${b:--}" "${t:--}"
        [ -n "$t" ] || { echo "  $p is not in Debian 13"; failed=1; }
    done < <(bash scripts/setup.sh --list)
    echo "== packages installed from Debian 13"
    # An installed version that Debian 13 offers and Debian 12 does not came
    # from Debian 13.
    installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' | awk '$1 == "ii" {print $2, $3}')
    # shellcheck disable=SC2046  # one name a word
    apt-cache madison $(awk '{print $1}' <<<"$installed") 2>/dev/null |
        awk -F'|' -v list="$installed" '
            BEGIN { n = split(list, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, " "); want[f[1]] = f[2] } }
            { gsub(/ /, "", $1); gsub(/ /, "", $2)
              if (want[$1] == $2) { if ($3 ~ /bookworm\//) old[$1] = 1; else if ($3 ~ /trixie\//) new[$1] = 1 } }
            END { for (p in new) if (!(p in old)) print p, want[p] }' | sort
fi

echo "== $(( $(date +%s) - started )) s"
if [ "$failed" = 0 ]; then
    echo "check-fresh-setup: setup.sh installed every package of its list"
else
    echo "check-fresh-setup: some packages are missing" >&2
fi
exit "$failed"
