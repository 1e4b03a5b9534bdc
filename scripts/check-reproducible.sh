#!/usr/bin/env bash
# Builds the release packages twice from the same sources, with
# SOURCE_DATE_EPOCH set from the last commit, and fails unless the two
# Debian packages and the two binary tarballs are byte-identical. The two
# builds differ in what must not matter: the first runs as the caller under
# umask 022 in build/reproducible-1; the second under umask 002 as an
# unprivileged user, in another directory: run as root, the script copies
# the source files (tracked, or new and not ignored) to a temporary
# directory and builds there as nobody; run as anyone else, it builds in
# build/reproducible-2. The packages of
# the first then go through check-package.sh. The build trees are removed
# when the check passes.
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

# build UMASK SOURCE_DIR BUILD_DIR [COMMAND PREFIX...]: the package preset's
# build and packages, run through the prefix (another user) when given.
build() {
    local mask=$1 source_dir=$2 dir=$3
    shift 3
    rm -rf "$dir"
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$@" bash -c 'umask "$1" && cd "$2" && cmake --preset package -B "$3" > /dev/null &&
                  cmake --build "$3" --parallel > /dev/null && cd "$3" && cpack > /dev/null' \
        build "$mask" "$source_dir" "$dir" ||
        { echo "building the packages in $dir failed" >&2; return 1; }
    echo "built under umask $mask as $("$@" id -un) in $dir"
}

first=build/reproducible-1
build 022 "$PWD" "$first"
if ((EUID == 0)); then
    # nobody must be able to read the sources and write the build tree.
    other=$(mktemp -d)
    trap 'rm -rf "$other"' EXIT
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$other"
    chmod 0755 "$other"
    chown -R nobody: "$other"
    second=$other/build/reproducible-2
    build 002 "$other" "$second" setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME="$other"
else
    second=build/reproducible-2
    build 002 "$PWD" "$second"
fi

status=0
for pattern in 'quorvel_*.deb' 'quorvel-*-*.tar.gz'; do
    # One file of each kind in each tree, under the same name.
    a=$(find "$first" -maxdepth 1 -name "$pattern")
    b=$second/$(basename "$a")
    if [[ -z "$a" || ! -f "$b" ]]; then
        echo "no $pattern in both build trees" >&2
        status=1
    elif cmp -s "$a" "$b"; then
        echo "identical: $(sha256sum "$a" | cut -d' ' -f1)  $(basename "$a")"
    else
        echo "differ: $a $b" >&2
        sha256sum "$a" "$b" >&2
        status=1
    fi
done
if ((status == 0)); then
    echo "the packages are reproducible"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/CMakeCache.txt")
    scripts/check-package.sh --strict "$first"/quorvel_*.deb "$first"/quorvel-*-*.tar.gz \
        "$version" || status=1
fi
((status == 0)) && rm -rf "$first" "$second"
exit "$status"
