#!/usr/bin/env bash
# Runs the Python tests against one wheel in a Debian chroot made here, so
# that the host keeps its own interpreters and C library. As root, with the
# host's Debian mirror (read from its apt sources, or $KOVALIN_DEBIAN_MIRROR).
#
#   KOVALIN_WHEEL=dist/x.whl scripts/chroot-test.sh [3.14 3.15]
#       CPython 3.14 and 3.15, the interpreters of Debian's unstable suite,
#       in a trixie chroot
#   KOVALIN_WHEEL=dist/x.whl scripts/chroot-test.sh bullseye
#       CPython 3.13 built from source in Debian 11, whose C library is
#       glibc 2.31
#
# KOVALIN_TESTS as for scripts/test.sh: a subset of the tests.
. "$(dirname "$0")/lib.sh"
wheel="${KOVALIN_WHEEL:?set KOVALIN_WHEEL to the wheel to test}"
if [ "${1:-}" = bullseye ]; then
    suite=bullseye versions=(3.13)
else
    suite=trixie versions=("$@")
    [ ${#versions[@]} -gt 0 ] || versions=(3.14 3.15)
fi
root="$PWD/build/chroot-$suite"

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
echo "chroot-test.sh: a Debian $suite chroot in build/chroot-$suite, for CPython ${versions[*]}" \
     "(debootstrap and the packages: a few minutes)"
debootstrap --variant=minbase "$suite" "$root" "$mirror" > "build/chroot-$suite.log" 2>&1 ||
    { cat "build/chroot-$suite.log" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mkdir -p "$root/kovalin" "$root/wheel"
mount --bind "$PWD" "$root/kovalin"
cp "$wheel" "$root/wheel/"

in_chroot() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 KOVALIN_TESTS="${KOVALIN_TESTS:-}" "$@"
}
packages=(gcc libc6-dev binutils ca-certificates)
if [ "$suite" = trixie ]; then
    echo "deb $mirror sid main" > "$root/etc/apt/sources.list.d/sid.list"
    for version in "${versions[@]}"; do packages+=("python$version-dev" "python$version-venv"); done
else
    packages+=(make xz-utils libssl-dev zlib1g-dev libffi-dev)
    cpython_source > /dev/null # fetched by the host, which has curl
fi
# Unstable's release file may be past its date on a dated mirror.
in_chroot apt-get -o Acquire::Check-Valid-Until=false update -qq
in_chroot apt-get -o Acquire::Check-Valid-Until=false install -y -qq --no-install-recommends "${packages[@]}" > /dev/null
# The host's certificate authorities (after the packages, whose
# ca-certificates writes the bundle) and pip's settings, so that pip in the
# chroot reaches the package index as the host does.
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt" 2>/dev/null || true
[ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$root/etc/pip.conf"

echo "chroot-test.sh: $(in_chroot ldd --version | head -1)"
for version in "${versions[@]}"; do
    python="/usr/bin/python$version"
    if [ "$suite" = bullseye ]; then
        in_chroot bash /kovalin/scripts/build-cpython.sh /opt/python3.13
        python=/opt/python3.13/bin/python3.13
    fi
    echo "chroot-test.sh: the tests under CPython $version"
    in_chroot PYTHON="$python" KOVALIN_WHEEL="/wheel/$(basename "$wheel")" KOVALIN_SKIP_CPP=1 \
        KOVALIN_VENV="build/venv-test-$suite-$version" bash /kovalin/scripts/test.sh
done
