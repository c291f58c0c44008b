#!/usr/bin/env bash
# Runs the Python test suite against one wheel under CPython 3.14 and 3.15,
# the interpreters of Debian's unstable suite, in a Debian chroot made here:
# the host keeps its own interpreters. As root, with the host's Debian
# mirror (read from its apt sources, or $KOVALIN_DEBIAN_MIRROR).
#
#   KOVALIN_WHEEL=dist/x.whl scripts/chroot-test.sh [3.14 3.15]
. "$(dirname "$0")/lib.sh"
wheel="${KOVALIN_WHEEL:?set KOVALIN_WHEEL to the wheel to test}"
if [ $# -gt 0 ]; then versions=("$@"); else versions=(3.14 3.15); fi
root="$PWD/build/chroot"

host_mirror() {
    if [ -n "${KOVALIN_DEBIAN_MIRROR:-}" ]; then echo "$KOVALIN_DEBIAN_MIRROR"; return; fi
    local found
    found="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
    [ -n "$found" ] || found="$(awk '$1 == "deb" && $2 !~ /^\[/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)"
    [ -n "$found" ] || { echo "chroot-test.sh: no Debian mirror in the host's apt sources; set KOVALIN_DEBIAN_MIRROR" >&2; return 1; }
    echo "$found"
}

# What is mounted inside the chroot, deepest first.
unmount_all() {
    local point
    for point in $(findmnt -rn -o TARGET | grep "^$root/" | sort -r); do umount -l "$point"; done
}

# Never delete through a mount (the host's /dev, this repository).
unmount_all
rm -rf --one-file-system "$root"
trap unmount_all EXIT

dpkg -s debootstrap > /dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap > /dev/null
mirror="$(host_mirror)"
echo "chroot-test.sh: a Debian trixie chroot in build/chroot, with CPython ${versions[*]} from unstable"
debootstrap --variant=minbase trixie "$root" "$mirror" > build/chroot-debootstrap.log 2>&1 ||
    { cat build/chroot-debootstrap.log >&2; exit 1; }
echo "deb $mirror sid main" > "$root/etc/apt/sources.list.d/sid.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mkdir -p "$root/kovalin" "$root/wheel"
mount --bind "$PWD" "$root/kovalin"
cp "$wheel" "$root/wheel/"

packages=(gcc libc6-dev binutils)
for version in "${versions[@]}"; do packages+=("python$version-dev" "python$version-venv"); done
in_chroot() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"
}
# Unstable's release file may be past its date on a dated mirror.
in_chroot apt-get -o Acquire::Check-Valid-Until=false update -qq
in_chroot apt-get -o Acquire::Check-Valid-Until=false install -y -qq --no-install-recommends "${packages[@]}" > /dev/null
# The host's certificate authorities (after the packages, whose
# ca-certificates writes the bundle) and pip's settings, so that pip in the
# chroot reaches the package index as the host does.
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt" 2>/dev/null || true
[ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$root/etc/pip.conf"

for version in "${versions[@]}"; do
    echo "chroot-test.sh: the test suite under CPython $version"
    in_chroot PYTHON="/usr/bin/python$version" KOVALIN_WHEEL="/wheel/$(basename "$wheel")" KOVALIN_SKIP_CPP=1 \
        bash /kovalin/scripts/test.sh
done
