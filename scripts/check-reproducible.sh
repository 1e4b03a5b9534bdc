#!/usr/bin/env bash
# Builds the release packages from the same sources more than once, with
# SOURCE_DATE_EPOCH set to the commit's time (scripts/commit-time.sh, from
# git in a clone, from the tarball's own file in an unpacked source tarball),
# and fails, showing diffoscope's report of the differences, unless every
# Debian package and binary tarball is byte for byte the first build's.
#
# The first build runs as the caller under umask 022; given FIRST_PACKAGES, a
# build tree where the caller has already built and checked the packages so
# (CI's build/package), it is that one, and nothing is checked twice;
# otherwise the script builds it in a scratch directory and runs
# check-package.sh --strict on it. The other builds are reprotest's, on a
# copy of the source files (in a clone those tracked, or new and not
# ignored; in an unpacked tarball all but build/), in directories of its
# own, each compared with the first build by diffoscope:
#   - as the caller, varying the umask (002), the build path, HOME, the
#     environment, the time zone, the locales, PATH, the kernel's name
#     (setarch), the CPUs it may use, address randomisation and the time
#     (faketime); run as root, also the order in which directories list
#     their files (disorderfs) and the host and domain names (a namespace);
#   - run as root, again as the unprivileged user nobody, varying all of
#     the above but those two, which need root here.
# reprotest's own variation of the user needs sudo, and its sudo calls fail
# with Debian 12's sudo; the second run is that variation.
#
# usage: check-reproducible.sh [FIRST_PACKAGES]
#        (exits 77, skipped, where reprotest, diffoscope or faketime, or as
#        root disorderfs, is missing)
set -euo pipefail

if (($# > 1)); then
    echo "usage: $0 [FIRST_PACKAGES]" >&2
    exit 2
fi
first_packages=${1:+$(cd "$1" && pwd)}
cd "$(dirname "$0")/.."
tools=(reprotest diffoscope faketime)
((EUID != 0)) || tools+=(disorderfs setpriv)
for tool in "${tools[@]}"; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done

if [[ -z "${SOURCE_DATE_EPOCH+set}" ]]; then
    SOURCE_DATE_EPOCH=$(scripts/commit-time.sh)
elif [[ ! "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]]; then
    echo "SOURCE_DATE_EPOCH is set but holds no time: '$SOURCE_DATE_EPOCH'" >&2
    exit 1
fi
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Open to nobody: the sources, the first build's packages, and a TMPDIR.
chmod 0755 "$work"

# The source files, NUL-separated: git's list in a clone, and without git
# (an unpacked source tarball) every file but the build trees.
source_files() {
    if [[ "$(git rev-parse --show-toplevel 2> /dev/null)" == "$(pwd -P)" ]]; then
        git ls-files -z --cached --others --exclude-standard
    else
        find . -path ./build -prune -o ! -type d -printf '%P\0'
    fi
}
mkdir "$work/source"
source_files | tar --null -T - -cf - | tar -xf - -C "$work/source"
chmod -R a+rX "$work/source"

build_packages='cmake --preset package > /dev/null && cmake --build --preset package > /dev/null &&
    cd build/package && cpack > /dev/null'
packages='build/package/quorvel_*.deb build/package/quorvel-*-*.tar.gz'
if [[ -z "$first_packages" ]]; then
    first_packages=$work/first/build/package
    mkdir -p "$work/first"
    cp -a "$work/source/." "$work/first/"
    (cd "$work/first" && umask 022 && eval "$build_packages") ||
        { echo "building the packages in $work/first failed" >&2; exit 1; }
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first_packages/CMakeCache.txt")
    scripts/check-package.sh --strict "$first_packages"/quorvel_*.deb \
        "$first_packages"/quorvel-*-*.tar.gz "$version"
fi
# reprotest's layout of a build's artifacts, under source-root/.
control=$work/control/source-root/build/package
mkdir -p "$control"
cp "$first_packages"/quorvel_*.deb "$first_packages"/quorvel-*-*.tar.gz "$control/"
chmod -R a+rX "$work/control"
echo "the first build: $(cd "$control" && sha256sum -- *)"

# experiment VARIATIONS [COMMAND PREFIX...]: one reprotest build with those
# variations, run through the prefix (another user) when given.
status=0
experiment() {
    local variations=$1
    shift
    echo "reprotest, as $("$@" id -un), varying $variations:"
    # Its warnings about the control build (there is none here) and about
    # domain_host without sudo (which the namespace does instead) go.
    "$@" reprotest --verbosity 0 --variations "$variations" \
        --control-build "$work/control" -s "$work/source" "$build_packages" "$packages" \
        2> >(grep -v -e 'control build runs on 1 CPU' -e 'domain_host' -e 'userns_clone' >&2) ||
        { echo "the packages above differ from the first build's, or did not build" >&2; status=1; }
}
if ((EUID == 0)); then
    experiment '+all,-user_group'
    mkdir "$work/tmp" && chown nobody: "$work/tmp"
    experiment '+all,-user_group,-fileordering,-domain_host' \
        setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent TMPDIR="$work/tmp"
else
    experiment '+all,-user_group,-fileordering,-domain_host'
fi
((status == 0)) && echo "the packages are reproducible"
exit "$status"
