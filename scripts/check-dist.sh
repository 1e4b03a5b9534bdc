#!/usr/bin/env bash
# Fails unless BUILD_DIR/quorvel-VERSION.tar.gz, the source release, holds
# exactly the files git lists, with the bytes of the commit, and the file
# SOURCE_DATE_EPOCH with the commit's time in seconds, under
# quorvel-VERSION/, owned by 0/0 with modes 0644 (0755 for directories and
# what git marks executable), every entry with the time of the commit (what
# a packager sets SOURCE_DATE_EPOCH from), and unless a fresh clone of the
# commit gives the same bytes.
#
# usage: check-dist.sh BUILD_DIR VERSION
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 BUILD_DIR VERSION" >&2
    exit 2
fi
tarball=$(cd "$1" && pwd)/quorvel-$2.tar.gz
top=quorvel-$2
cd "$(dirname "$0")/.."
# shellcheck source=scripts/installed-tree.sh
source scripts/installed-tree.sh
[[ -f "$tarball" ]] || { echo "no $tarball (build the dist target)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

if ! diff -u <({ git ls-files && echo SOURCE_DATE_EPOCH; } | sort) \
    <(tar -tzf "$tarball" | grep -v '/$' | sed "s|^$top/||" | sort) \
    --label 'git ls-files, SOURCE_DATE_EPOCH' --label "$(basename "$tarball")"; then
    echo "the source tarball does not hold exactly the files under version control and" \
        "SOURCE_DATE_EPOCH" >&2
    status=1
fi

# Owners and modes, from the listing; git's executable files are the
# programs. Everything lies under $top/.
listing=$(tar --numeric-owner -tzvf "$tarball")
check_listed_modes "$(basename "$tarball")" "$listing" 0/0 \
    "$(git ls-files -s | awk -v top="$top/" '$1 == "100755" { printf "%s%s ", top, $4 }')" ||
    status=1
outside=$(awk -v top="$top/" 'index($NF, top) != 1 { print $NF }' <<< "$listing")
if [[ -n "$outside" ]]; then
    echo "entries of $(basename "$tarball") outside $top/:" >&2
    indent <<< "$outside" >&2
    status=1
fi

# Every entry carries the commit's time.
commit_time=$(git log -1 --format=%ct)
stamped=$(tar --full-time --utc -tzvf "$tarball" | awk '{ print $4 "T" $5 "Z" }' | sort -u)
if [[ "$stamped" != "$(date -u -d "@$commit_time" +%FT%TZ)" ]]; then
    echo "the entries of $(basename "$tarball") are not all of the commit's time" \
        "$(date -u -d "@$commit_time" +%FT%TZ): $(paste -sd ' ' <<< "$stamped")" >&2
    status=1
fi

# The bytes of every file are the commit's.
tar -xzf "$tarball" -C "$work"
while IFS= read -r file; do
    cmp -s <(git cat-file blob "HEAD:$file") "$work/$top/$file" ||
        { echo "$file: not the bytes of the commit" >&2; status=1; }
done < <(git ls-files)
if [[ "$(cat "$work/$top/SOURCE_DATE_EPOCH" 2> /dev/null)" != "$commit_time" ]]; then
    echo "$top/SOURCE_DATE_EPOCH does not hold the commit's time $commit_time" >&2
    status=1
fi

# Another clone, another umask, the same tarball.
git clone -q --no-hardlinks . "$work/clone"
(umask 002 && scripts/dist.sh "$work/clone" "$work" "$2" > /dev/null)
if cmp -s "$tarball" "$work/$top.tar.gz"; then
    echo "a second clone gives the same bytes: $(sha256sum "$tarball" | cut -d' ' -f1)"
else
    echo "a clone of the commit gives another $top.tar.gz" >&2
    status=1
fi

((status == 0)) && echo "$(basename "$tarball"): the $(git ls-files | wc -l) files of the commit and its time, nothing else"
exit "$status"
