#!/usr/bin/env bash
# Prints the time of the commit the source tree was made from, in seconds
# since 1970, for SOURCE_DATE_EPOCH: the packages built with it are a
# release's bytes. At the top of a git clone the time comes from git; in an
# unpacked source tarball, which has no git, from the file SOURCE_DATE_EPOCH
# that scripts/dist.sh writes into the tarball. Anywhere else it prints
# nothing on standard output, one line on standard error, and exits 1, so
# that an empty time cannot pass for one.
#
# usage: commit-time.sh [SOURCE_DIR]   (default: the tree this script lies in)
set -euo pipefail

(($# <= 1)) || { echo "usage: $0 [SOURCE_DIR]" >&2; exit 2; }
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)

# is_time TEXT: whether TEXT is decimal digits, and no more seconds than a
# 64-bit time_t holds (past that, tools wrap the time round or take the
# clock's instead).
is_time() {
    [[ $1 =~ ^[0-9]+$ ]] || return 1
    local digits=${1#"${1%%[!0]*}"}
    # Digits of one length compare as strings as they do as numbers, and
    # these would overflow bash's arithmetic.
    # shellcheck disable=SC2071
    ((${#digits} < 19)) || [[ ${#digits} == 19 && ! "$digits" > 9223372036854775807 ]]
}

# A tree unpacked inside another clone (a distribution's packaging
# repository) is not that clone's top; the other clone's commit is not ours.
if top=$(git -C "$source_dir" rev-parse --show-toplevel 2> /dev/null) &&
    [[ "$(realpath "$top")" == "$source_dir" ]] &&
    time=$(git -C "$source_dir" log -1 --format=%ct 2> /dev/null) && [[ -n "$time" ]]; then
    echo "$time"
elif [[ -f "$source_dir/SOURCE_DATE_EPOCH" ]]; then
    time=$(< "$source_dir/SOURCE_DATE_EPOCH")
    is_time "$time" || {
        echo "commit-time: $source_dir/SOURCE_DATE_EPOCH holds no time: '$time'" >&2
        exit 1
    }
    echo "$time"
else
    echo "commit-time: $source_dir is neither the top of a git clone with a commit nor an" \
        "unpacked source tarball (no SOURCE_DATE_EPOCH file): no commit time" >&2
    exit 1
fi
