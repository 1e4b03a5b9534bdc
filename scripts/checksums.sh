#!/usr/bin/env bash
# Writes DIR/SHA256SUMS over the source tarball, the Debian package and the
# binary tarball of VERSION in DIR, for `sha256sum -c SHA256SUMS' there.
#
# usage: checksums.sh DIR VERSION SYSTEM
#        (SYSTEM: the binary tarball's system part, e.g. Linux-x86_64)
set -euo pipefail

if (($# != 3)); then
    echo "usage: $0 DIR VERSION SYSTEM" >&2
    exit 2
fi
cd "$1"
version=$2
shopt -s nullglob
debs=(quorvel_"$version"_*.deb)
files=(quorvel-"$version".tar.gz "${debs[@]}" quorvel-"$version-$3".tar.gz)
if ((${#debs[@]} != 1)); then
    echo "checksums: expected one quorvel_${version}_*.deb in $PWD, found ${#debs[@]} (run cpack first)" >&2
    exit 1
fi
for file in "${files[@]}"; do
    [[ -f "$file" ]] || { echo "checksums: no $file in $PWD (run cpack and the dist target first)" >&2; exit 1; }
done
sha256sum -- "${files[@]}" > SHA256SUMS.tmp
mv SHA256SUMS.tmp SHA256SUMS
echo "checksums: $PWD/SHA256SUMS"
