#!/usr/bin/env bash
# Installs a build tree and fails unless exactly the program, its manual
# page, its documents and its bash completion arrive where the build tree's
# GNUInstallDirs put them, with Debian's modes, and work from there.
#
# Without --umask the install goes to a temporary prefix under umask 002, so
# that a file mode taken from the umask shows. With --umask MASK it goes to
# the build tree's own prefix under a temporary DESTDIR, as a package build
# stages it, under umask MASK: every directory it creates there, from DESTDIR
# down, must be 0755 and every file 0644 (the program 0755), so that a root
# install made from a shell with a strict umask (027, as sudo keeps it) is
# still readable and searchable by every user.
#
# usage: check-install.sh [--umask MASK] BUILD_DIR VERSION
#        (VERSION is the one the program must print)
set -euo pipefail

mask=""
if [[ ${1:-} == --umask ]]; then
    mask=${2:-}
    shift 2 || true
fi
if (($# != 2)) || [[ ${mask:-0} != [0-7]* ]]; then
    echo "usage: $0 [--umask MASK] BUILD_DIR VERSION" >&2
    exit 2
fi
build_dir=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/installed-tree.sh
source "$here/installed-tree.sh"
install_dirs "$build_dir"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [[ -z "$mask" ]]; then
    (umask 002 && cmake --install "$build_dir" --prefix "$scratch" > /dev/null)
    root=$scratch
    how="cmake --install $build_dir --prefix $scratch"
else
    (umask "$mask" && DESTDIR=$scratch cmake --install "$build_dir" > /dev/null)
    root=$scratch$prefix
    how="umask $mask; DESTDIR=$scratch cmake --install $build_dir"
fi

check_installed_tree "$root" "$version" "$bindir" "$datadir" "$mandir" "$docdir" \
    "$(find "$root" -type f -printf '%P\n')"
check_modes "$scratch"
echo "$how: the program, its page, documents and completion work, every mode as Debian's"
