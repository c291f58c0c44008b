#!/usr/bin/env bash
# Builds CPython 3.13 from source into PREFIX (the interpreters that no
# package of this machine's system has): --disable-gil makes the
# free-threaded one, python3.13t. Nothing is done when PREFIX already has a
# working one. Needs a C compiler and the headers of OpenSSL, zlib and libffi.
#
#   scripts/build-cpython.sh PREFIX [--disable-gil]
. "$(dirname "$0")/lib.sh"
prefix="${1:?usage: scripts/build-cpython.sh PREFIX [--disable-gil]}"
shift
name=python3.13
[ "${1:-}" != --disable-gil ] || name=python3.13t
if "$prefix/bin/$name" -c 'import ctypes, ssl, venv, zlib' 2> /dev/null; then
    echo "build-cpython.sh: $prefix/bin/$name is there"
    exit 0
fi
tarball="$(cpython_source)"
work="build/cpython-$name"
rm -rf "$work"
mkdir -p "$work"
tar -xJf "$tarball" -C "$work" --strip-components=1
echo "build-cpython.sh: building $name $CPYTHON_VERSION into $prefix (about 3 minutes on 2 cores," \
     "longer with ThreadSanitizer; the logs go to $work)"
if ! (cd "$work" && ./configure --prefix="$prefix" "$@" > configure.log 2>&1 &&
      make -j "$(nproc)" > make.log 2>&1 && make install > install.log 2>&1); then
    tail -40 "$work"/*.log >&2
    exit 1
fi
"$prefix/bin/$name" -c 'import ctypes, ssl, venv, zlib'
