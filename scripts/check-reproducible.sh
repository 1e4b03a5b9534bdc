#!/usr/bin/env bash
# Builds the release packages twice from the same sources, in two build
# directories, with SOURCE_DATE_EPOCH set from the last commit, and fails
# unless the two Debian packages and the two tarballs are byte-identical.
# Both builds run under umask 002, and the packages of one then go through
# check-package.sh, so that a mode taken from the umask shows. (CPack gives
# the members of the .deb's ar archive the umask's modes, so builds under
# different umasks differ there, and only there.) The build trees go to
# build/reproducible-1 and -2 and are removed when the check passes.
#
# usage: check-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if (($# != 0)); then
    echo "usage: $0" >&2
    exit 2
fi

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"

build() {
    local dir=$1
    rm -rf "$dir"
    (
        umask 002
        cmake --preset release -B "$dir" > /dev/null
        cmake --build "$dir" --parallel > /dev/null
        cd "$dir" && cpack -G 'DEB;TGZ' > /dev/null
    ) || { echo "building the packages in $dir failed" >&2; return 1; }
}

build build/reproducible-1
build build/reproducible-2

status=0
for pattern in 'quorvel_*.deb' 'quorvel-*.tar.gz'; do
    # One file of each kind in each tree, under the same name.
    first=$(find build/reproducible-1 -maxdepth 1 -name "$pattern")
    second=build/reproducible-2/$(basename "$first")
    if [[ -z "$first" || ! -f "$second" ]]; then
        echo "no $pattern in both build trees" >&2
        status=1
    elif cmp -s "$first" "$second"; then
        echo "identical: $(sha256sum "$first" | cut -d' ' -f1)  $(basename "$first")"
    else
        echo "differ: $first $second" >&2
        sha256sum "$first" "$second" >&2
        status=1
    fi
done
if ((status == 0)); then
    echo "the packages are reproducible"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/reproducible-1/CMakeCache.txt)
    scripts/check-package.sh --strict build/reproducible-1/quorvel_*.deb \
        build/reproducible-1/quorvel-*.tar.gz "$version" || status=1
fi
((status == 0)) && rm -rf build/reproducible-1 build/reproducible-2
exit "$status"
