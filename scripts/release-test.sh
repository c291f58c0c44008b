#!/usr/bin/env bash
# Before a release, beyond CI: the whole test suite against the release
# wheel under CPython 3.14 and 3.15 and under CPython 3.13 in Debian 11
# (glibc 2.31), each in a chroot, and under the free-threaded 3.13t with its
# cp313t wheel, whose thread tests also run under ThreadSanitizer with an
# interpreter built for it. As root (the chroots); about 30 minutes on 15
# cores.
#
#   scripts/release-test.sh
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "release-test.sh: the chroots need root" >&2; exit 1; }
unset KOVALIN_TESTS
scripts/release-wheel.sh
wheel="$(ls build/release/dist/kovalin-*-cp312-abi3-manylinux_2_28_x86_64.whl)"
KOVALIN_WHEEL="$wheel" scripts/chroot-test.sh 3.14 3.15
KOVALIN_WHEEL="$wheel" scripts/chroot-test.sh bullseye
scripts/free-threaded-test.sh
scripts/free-threaded-test.sh --thread-sanitizer
