#!/usr/bin/env bash
# Fails unless every installed path that the manual page names exists in
# the installed tree, both as the project installs it and as a distribution
# may ship it: debhelper's dh_compress gzips the documents (README.md
# becomes README.md.gz), so the page must name none of them by a name that
# compression changes. The second tree is a copy with every file of the
# documentation directory gzipped but the copyright file and what is
# compressed already, more than dh_compress does (it leaves files under
# 4 KiB), so that a page that holds here holds for any of its choices.
#
# The paths are the words of the page's source that begin with the prefix
# it was configured for; a word ending in "/" must be a directory. A page
# that names no such path fails too: then nothing was checked.
#
# usage: check-page-paths.sh PAGE ROOT PREFIX DOCDIR
#            PAGE the page (quorvel.1, or quorvel.1.gz), ROOT the tree it is
#            installed in (a DESTDIR, an unpacked package), PREFIX the prefix
#            it names, DOCDIR the documentation directory relative to PREFIX
#        check-page-paths.sh --build BUILD_DIR
#            installs BUILD_DIR into a temporary DESTDIR and checks that
set -euo pipefail

usage() {
    echo "usage: $0 PAGE ROOT PREFIX DOCDIR | $0 --build BUILD_DIR" >&2
    exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if (($# == 2)) && [[ $1 == --build ]]; then
    # shellcheck source=scripts/installed-tree.sh
    source "$here/installed-tree.sh"
    install_dirs "$2"
    DESTDIR=$work/stage cmake --install "$2" > /dev/null
    set -- "$work/stage$prefix/$mandir/man1/quorvel.1.gz" "$work/stage" "$prefix" "$docdir"
fi
(($# == 4)) || usage
page=$1 root=$2 prefix=${3%/} docdir=$4

# The page's words, troff's font changes and escapes taken out.
if [[ $page == *.gz ]]; then gzip -dc "$page"; else cat "$page"; fi |
    sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g' | tr -s ' \t' '\n' > "$work/words"
paths=$(awk -v prefix="$prefix" '
    index($0, prefix "/") == 1 {
        sub(/[^A-Za-z0-9_.\/+-].*$/, "")
        sub(/[.]+$/, "")
        print
    }' "$work/words" | sort -u)
if [[ -z "$paths" ]]; then
    echo "$page names no path under $prefix: nothing to check" >&2
    exit 1
fi

# The tree as a distribution may compress it.
mkdir "$work/compressed"
cp -a "$root/." "$work/compressed/"
if [[ -d "$work/compressed$prefix/$docdir" ]]; then
    find "$work/compressed$prefix/$docdir" -type f ! -name copyright ! -name '*.gz' \
        -exec gzip -9n {} +
fi

status=0
for tree in "$root" "$work/compressed"; do
    what="as installed"
    [[ $tree == "$root" ]] || what="with the documents compressed"
    while read -r path; do
        if [[ $path == */ && ! -d "$tree$path" ]] || [[ ! -e "$tree$path" ]]; then
            echo "$page names $path, which the tree $what lacks" >&2
            status=1
        fi
    done <<< "$paths"
done
((status == 0)) &&
    echo "$(basename "$page"): every path it names exists, the documents compressed or not:" \
        "$(tr '\n' ' ' <<< "$paths")"
exit "$status"
