#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and fails unless exactly the
# program and its manual page arrive where GNUInstallDirs puts them, and
# both work from there.
#
# usage: check-install.sh BUILD_DIR [BINDIR MANDIR DOCDIR]
#        (the install directories relative to the prefix; by default bin,
#        share/man and share/doc/quorvel)
set -euo pipefail

if (($# != 1 && $# != 4)); then
    echo "usage: $0 BUILD_DIR [BINDIR MANDIR DOCDIR]" >&2
    exit 2
fi
build_dir=$1
bindir=${2:-bin}
mandir=${3:-share/man}
docdir=${4:-share/doc/quorvel}
here=$(cd "$(dirname "$0")" && pwd)

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" > /dev/null

# shellcheck source=scripts/installed-tree.sh
source "$here/installed-tree.sh"
check_installed_tree "$prefix" "$bindir" "$mandir" "$docdir" "$(find "$prefix" -type f -printf '%P\n')"
echo "cmake --install $build_dir --prefix $prefix: $bindir/quorvel and its manual page work"
