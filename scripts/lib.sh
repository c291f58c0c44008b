# Sourced by the scripts and by .ci/run: the common prelude (strict mode, the
# repository root as the working directory) and the helpers they share.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Development and CI builds treat warnings as errors (an sdist user's does not).
KOVALIN_DEV_BUILD=(-C cmake.define.KOVALIN_WERROR=ON)

python_ok() { # python min_minor [exact]
    "$1" -c "import sys; v = sys.version_info; m = int('$2'); e = '${3:-}'
sys.exit(0 if (v.major == 3 and (v.minor == m if e else v.minor >= m)) else 1)" 2>/dev/null
}

# find_python [X.Y]: the path of a CPython of that version, or of the newest
# version >= 3.12 when none is given. $PYTHON, when set, is used as it is.
find_python() {
    local want="${1:-}" minor=12 exact="" candidate root
    if [ -n "$want" ]; then minor="${want#3.}"; exact=1; fi
    if [ -n "${PYTHON:-}" ] && [ -z "$want" ]; then
        if ! command -v "$PYTHON" > /dev/null 2>&1; then
            echo "PYTHON=$PYTHON: not found" >&2; return 1
        fi
        python_ok "$PYTHON" "$minor" || { echo "PYTHON=$PYTHON is not a CPython >= 3.$minor" >&2; return 1; }
        echo "$PYTHON"; return 0
    fi
    root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
    for candidate in $(ls -d "$root"/versions/3.* 2>/dev/null | sort -V -r) ; do
        candidate="$candidate/bin/python"
        if [ -x "$candidate" ] && python_ok "$candidate" "$minor" "$exact"; then echo "$candidate"; return 0; fi
    done
    for candidate in python3.14 python3.13 python3.12 python3; do
        candidate="$(command -v "$candidate" 2>/dev/null)" || continue
        if python_ok "$candidate" "$minor" "$exact"; then echo "$candidate"; return 0; fi
    done
    echo "no CPython ${want:->= 3.12} found: install one or set PYTHON" >&2
    return 1
}

# fresh_venv DIR PYTHON [PIP ARGS...]: a new virtual environment in DIR with
# an up-to-date pip and the given packages.
fresh_venv() {
    local dir="$1" python="$2"
    shift 2
    rm -rf "$dir"
    "$python" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --upgrade pip
    if [ $# -gt 0 ]; then "$dir/bin/python" -m pip install -q "$@"; fi
}

# The host's Debian mirror (read from its apt sources, or $KOVALIN_DEBIAN_MIRROR).
host_mirror() {
    if [ -n "${KOVALIN_DEBIAN_MIRROR:-}" ]; then echo "$KOVALIN_DEBIAN_MIRROR"; return; fi
    local found
    found="$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
    [ -n "$found" ] || found="$(awk '$1 == "deb" && $2 !~ /^\[/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)"
    [ -n "$found" ] || { echo "no Debian mirror in the host's apt sources; set KOVALIN_DEBIAN_MIRROR" >&2; return 1; }
    echo "$found"
}

# CPython 3.13's upstream source, as Debian's trixie source package carries
# it (fetched once from the host's mirror into build/downloads, checked by
# its SHA-256); its path.
CPYTHON_VERSION=3.13.5
CPYTHON_SHA256=93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640
cpython_source() {
    local tarball="build/downloads/python3.13_$CPYTHON_VERSION.orig.tar.xz"
    if ! echo "$CPYTHON_SHA256  $tarball" | sha256sum -c --quiet > /dev/null 2>&1; then
        mkdir -p build/downloads
        curl -fsS --retry 3 -o "$tarball" \
            "$(host_mirror)/pool/main/p/python3.13/python3.13_$CPYTHON_VERSION.orig.tar.xz"
        echo "$CPYTHON_SHA256  $tarball" | sha256sum -c --quiet > /dev/null
    fi
    echo "$tarball"
}
