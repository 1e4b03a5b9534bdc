#!/usr/bin/env bash
# Builds the release packages from the same sources twice, with
# SOURCE_DATE_EPOCH set to the commit's time (scripts/commit-time.sh, from
# git in a clone, from the tarball's own file in an unpacked source tarball),
# and fails unless the two Debian packages and the two binary tarballs are
# byte-identical. The two builds differ in what must not matter: the first
# runs as the caller under umask 022 in build/reproducible-1; the second
# under umask 002 as an unprivileged user, in another directory: run as
# root, the script copies the source files (in a clone those tracked, or new
# and not ignored; in an unpacked tarball all but build/) to a temporary
# directory and builds there as nobody; run as anyone else, it builds in
# build/reproducible-2. The packages of the first then go through
# check-package.sh. Given FIRST_PACKAGES, a build tree where the caller has
# already built and checked the packages with the same SOURCE_DATE_EPOCH
# under umask 022 (CI's build/package), it takes those as the first build
# and checks nothing twice. The build trees it made are removed when the
# check passes.
#
# usage: check-reproducible.sh [FIRST_PACKAGES]
set -euo pipefail

if (($# > 1)); then
    echo "usage: $0 [FIRST_PACKAGES]" >&2
    exit 2
fi
first_packages=${1:+$(cd "$1" && pwd)}
cd "$(dirname "$0")/.."

if [[ -z "${SOURCE_DATE_EPOCH+set}" ]]; then
    SOURCE_DATE_EPOCH=$(scripts/commit-time.sh)
elif [[ ! "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]]; then
    echo "SOURCE_DATE_EPOCH is set but holds no time: '$SOURCE_DATE_EPOCH'" >&2
    exit 1
fi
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

# The source files, NUL-separated: git's list in a clone, and without git
# (an unpacked source tarball) every file but the build trees.
source_files() {
    if [[ "$(git rev-parse --show-toplevel 2> /dev/null)" == "$(pwd -P)" ]]; then
        git ls-files -z --cached --others --exclude-standard
    else
        find . -path ./build -prune -o ! -type d -printf '%P\0'
    fi
}

made=()
if [[ -n "$first_packages" ]]; then
    first=$first_packages
    echo "the first build: $first"
else
    first=build/reproducible-1
    build 022 "$PWD" "$first"
    made+=("$first")
fi
if ((EUID == 0)); then
    # nobody must be able to read the sources and write the build tree.
    other=$(mktemp -d)
    trap 'rm -rf "$other"' EXIT
    source_files | tar --null -T - -cf - | tar -xf - -C "$other"
    chmod 0755 "$other"
    chown -R nobody: "$other"
    second=$other/build/reproducible-2
    build 002 "$other" "$second" setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME="$other"
else
    second=build/reproducible-2
    build 002 "$PWD" "$second"
    made+=("$second")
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
fi
if ((status == 0)) && [[ -z "$first_packages" ]]; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/CMakeCache.txt")
    scripts/check-package.sh --strict "$first"/quorvel_*.deb "$first"/quorvel-*-*.tar.gz \
        "$version" || status=1
fi
((status == 0 && ${#made[@]} > 0)) && rm -rf "${made[@]}"
exit "$status"
