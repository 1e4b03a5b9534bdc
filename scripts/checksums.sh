#!/usr/bin/env bash
# Writes DIR/SHA256SUMS over the Debian package and the binary tarball of
# VERSION in DIR and, when SOURCE_DIR is a git clone, over the source
# tarball, which it makes there first (scripts/dist.sh), for
# `sha256sum -c SHA256SUMS' in DIR. From a tree that is no clone (an
# unpacked source tarball) the checksums cover the two packages, and
# dist.sh's line says why.
#
# usage: checksums.sh SOURCE_DIR DIR VERSION SYSTEM
#        (SYSTEM: the binary tarball's system part, e.g. Linux-x86_64)
set -euo pipefail

if (($# != 4)); then
    echo "usage: $0 SOURCE_DIR DIR VERSION SYSTEM" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$1" && pwd)
cd "$2"
version=$3
shopt -s nullglob
debs=(quorvel_"$version"_*.deb)
if ((${#debs[@]} != 1)); then
    echo "checksums: expected one quorvel_${version}_*.deb in $PWD, found ${#debs[@]} (run cpack first)" >&2
    exit 1
fi
files=("${debs[@]}" quorvel-"$version-$4".tar.gz)
for file in "${files[@]}"; do
    [[ -f "$file" ]] || { echo "checksums: no $file in $PWD (run cpack first)" >&2; exit 1; }
done
status=0
"$here/dist.sh" "$source_dir" "$PWD" "$version" || status=$?
if ((status == 0)); then
    files=(quorvel-"$version".tar.gz "${files[@]}")
elif ((status != 3)); then
    exit "$status"
fi
sha256sum -- "${files[@]}" > SHA256SUMS.tmp
mv SHA256SUMS.tmp SHA256SUMS
echo "checksums: $PWD/SHA256SUMS over ${files[*]}"
