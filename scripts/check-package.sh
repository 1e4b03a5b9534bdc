#!/usr/bin/env bash
# Fails unless the Debian package and the tarball hold exactly the program,
# its manual page and the README, the package's control fields are filled
# in, and the program and page work when unpacked.
#
# usage: check-package.sh DEB TGZ
#        check-package.sh --build BUILD_DIR
#            (first runs CPack on BUILD_DIR into a temporary directory)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/installed-tree.sh
source "$here/installed-tree.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in dpkg-deb tar; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done

if (($# == 2)) && [[ $1 == --build ]]; then
    cpack --config "$2/CPackConfig.cmake" -G 'DEB;TGZ' -B "$work/out" > "$work/cpack.log" ||
        { cat "$work/cpack.log" >&2; exit 1; }
    deb=$(find "$work/out" -maxdepth 1 -name 'quorvel_*.deb')
    tgz=$(find "$work/out" -maxdepth 1 -name 'quorvel-*.tar.gz')
elif (($# == 2)); then
    deb=$1
    tgz=$2
else
    echo "usage: $0 DEB TGZ | $0 --build BUILD_DIR" >&2
    exit 2
fi
for file in "$deb" "$tgz"; do
    [[ -f "$file" ]] || { echo "no package file '$file'" >&2; exit 1; }
done

status=0

# Each check reports what it finds wrong and returns 1; all of them run.
check_control_fields() {
    local name version maintainer depends description
    name=$(dpkg-deb -f "$deb" Package)
    version=$(dpkg-deb -f "$deb" Version)
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    depends=$(dpkg-deb -f "$deb" Depends)
    description=$(dpkg-deb -f "$deb" Description)
    [[ "$name" == quorvel ]] || { echo "Package: '$name'" >&2; return 1; }
    [[ "$version" == 0.2 ]] || { echo "Version: '$version'" >&2; return 1; }
    [[ "$maintainer" == *'<'*@*'>' ]] || { echo "Maintainer: '$maintainer'" >&2; return 1; }
    # Computed by dpkg-shlibdeps from the binary, so the C library is in it.
    [[ "$depends" == *libc6* ]] || { echo "Depends: '$depends'" >&2; return 1; }
    [[ "$description" == *Solitaire* ]] || { echo "Description: '$description'" >&2; return 1; }
    echo "$(basename "$deb"): Package $name, Version $version, Depends $depends"
}

# dpkg-deb -c lists "./usr/bin/quorvel" in its last column; keep files only.
check_deb_contents() {
    local files
    files=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { sub(/^\.\//, "", $NF); print $NF }') || return 1
    dpkg-deb -x "$deb" "$work/deb" || return 1
    check_installed_tree "$work/deb" usr/bin usr/share/man usr/share/doc/quorvel "$files" ||
        return 1
    echo "$(basename "$deb"):"
    indent <<< "$files"
}

# The tarball holds one directory named after itself with the tree inside.
check_tgz_contents() {
    local top files
    top=$(basename "$tgz" .tar.gz)
    files=$(tar -tzvf "$tgz" | awk '$1 ~ /^-/ { print $NF }') || return 1
    if grep -v "^$top/" <<< "$files"; then
        echo "$(basename "$tgz"): the files above lie outside $top/" >&2
        return 1
    fi
    # shellcheck disable=SC2001 # only a leading "$top/" goes
    files=$(sed "s|^$top/||" <<< "$files")
    mkdir "$work/tgz" && tar -xzf "$tgz" -C "$work/tgz" || return 1
    check_installed_tree "$work/tgz/$top" bin share/man share/doc/quorvel "$files" || return 1
    echo "$(basename "$tgz"):"
    indent <<< "$files"
}

check_control_fields || status=1
check_deb_contents || status=1
check_tgz_contents || status=1
exit "$status"
