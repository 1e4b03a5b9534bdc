#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and fails unless exactly the
# program, its manual page, its documents and its bash completion arrive
# where the build tree's GNUInstallDirs put them, with Debian's modes, and
# work from there. The install runs under umask 002, so that a mode taken
# from the umask shows.
#
# usage: check-install.sh BUILD_DIR VERSION   (the version the program must print)
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 BUILD_DIR VERSION" >&2
    exit 2
fi
build_dir=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/installed-tree.sh
source "$here/installed-tree.sh"
install_dirs "$build_dir"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
(umask 002 && cmake --install "$build_dir" --prefix "$prefix" > /dev/null)

check_installed_tree "$prefix" "$version" "$bindir" "$datadir" "$mandir" "$docdir" \
    "$(find "$prefix" -type f -printf '%P\n')"
check_modes "$prefix"
echo "cmake --install $build_dir --prefix $prefix: the program, its page, documents and completion work"
