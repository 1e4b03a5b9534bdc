#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and fails unless exactly the
# program, its manual page, its documents and its bash completion arrive
# where GNUInstallDirs puts them, with Debian's modes, and work from there.
# The install runs under umask 002, so that a mode taken from the umask
# shows.
#
# usage: check-install.sh BUILD_DIR VERSION [BINDIR DATADIR MANDIR DOCDIR]
#        (the version the program must print, and the install directories
#        relative to the prefix; by default bin, share, share/man and
#        share/doc/quorvel)
set -euo pipefail

if (($# != 2 && $# != 6)); then
    echo "usage: $0 BUILD_DIR VERSION [BINDIR DATADIR MANDIR DOCDIR]" >&2
    exit 2
fi
build_dir=$1
version=$2
bindir=${3:-bin}
datadir=${4:-share}
mandir=${5:-share/man}
docdir=${6:-share/doc/quorvel}
here=$(cd "$(dirname "$0")" && pwd)

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
(umask 002 && cmake --install "$build_dir" --prefix "$prefix" > /dev/null)

# shellcheck source=scripts/installed-tree.sh
source "$here/installed-tree.sh"
check_installed_tree "$prefix" "$version" "$bindir" "$datadir" "$mandir" "$docdir" \
    "$(find "$prefix" -type f -printf '%P\n')"
check_modes "$prefix"
echo "cmake --install $build_dir --prefix $prefix: the program, its page, documents and completion work"
