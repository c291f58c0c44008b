#!/usr/bin/env bash
# Checks the C++ sources against .clang-format with a pinned clang-format,
# and that every project include names its layer ("core/fault.hpp"), so that
# the layers' include roots decide what may include what; then the Python
# package's shape (scripts/check_package.py: each module's allowed imports,
# no private names taken from another module, the sizes of modules and
# functions, no block of six lines repeated).
#
#   CLANG_FORMAT=/path/to/clang-format   use this one (default: clang-format 19.1.7 in build/venv-format)
. "$(dirname "$0")/lib.sh"
clang_format="${CLANG_FORMAT:-}"
if [ -z "$clang_format" ]; then
    [ -x build/venv-format/bin/clang-format ] ||
        fresh_venv build/venv-format "$(find_python)" clang-format==19.1.7
    clang_format=build/venv-format/bin/clang-format
fi
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp')
"$clang_format" --dry-run --Werror "${sources[@]}"
if grep -nE '#include "' $(git ls-files 'src/*.cpp' 'src/*.hpp') | grep -vE '#include "(core|parallel|kernels|module|api)/'; then
    echo "check-format: the includes above do not name their layer" >&2
    exit 1
fi
echo "format: ${#sources[@]} files match .clang-format; every include names its layer"
"$(find_python)" scripts/check_package.py src/kovalin
