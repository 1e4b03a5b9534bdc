#!/usr/bin/env bash
# Fails unless BUILD_DIR/quorvel-VERSION.tar.gz, the source release, holds
# exactly the files git lists, with the bytes of the commit, under
# quorvel-VERSION/, owned by 0/0 with modes 0644 (0755 for what git marks
# executable), and unless a fresh clone of the commit gives the same bytes.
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
[[ -f "$tarball" ]] || { echo "no $tarball (build the dist target)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

if ! diff -u <(git ls-files | sort) \
    <(tar -tzf "$tarball" | grep -v '/$' | sed "s|^$top/||" | sort) \
    --label 'git ls-files' --label "$(basename "$tarball")"; then
    echo "the source tarball does not hold exactly the files under version control" >&2
    status=1
fi

# Owners and modes, from the listing: git's executable files 0755, the rest
# 0644, directories 0755, everything 0/0.
wrong=$(tar --numeric-owner -tzvf "$tarball" | awk -v top="$top/" \
    -v executables="$(git ls-files -s | awk '$1 == "100755" { printf "%s ", $4 }')" '
    BEGIN { n = split(executables, list, " "); for (i = 1; i <= n; i++) exec[top list[i]] = 1 }
    {
        if ($NF ~ /\/$/) want = "drwxr-xr-x"
        else if ($NF in exec) want = "-rwxr-xr-x"
        else want = "-rw-r--r--"
        if ($1 != want || $2 != "0/0" || index($NF, top) != 1) print $1, $2, $NF
    }')
if [[ -n "$wrong" ]]; then
    echo "wrong modes, owners or places in $(basename "$tarball"):" >&2
    awk '{ print "    " $0 }' <<< "$wrong" >&2
    status=1
fi

# The bytes of every file are the commit's.
tar -xzf "$tarball" -C "$work"
while IFS= read -r file; do
    cmp -s <(git cat-file blob "HEAD:$file") "$work/$top/$file" ||
        { echo "$file: not the bytes of the commit" >&2; status=1; }
done < <(git ls-files)

# Another clone, another umask, the same tarball.
git clone -q --no-hardlinks . "$work/clone"
(umask 002 && scripts/dist.sh "$work/clone" "$work" "$2" > /dev/null)
if cmp -s "$tarball" "$work/$top.tar.gz"; then
    echo "a second clone gives the same bytes: $(sha256sum "$tarball" | cut -d' ' -f1)"
else
    echo "a clone of the commit gives another $top.tar.gz" >&2
    status=1
fi

((status == 0)) && echo "$(basename "$tarball"): the $(git ls-files | wc -l) files of the commit, nothing else"
exit "$status"
