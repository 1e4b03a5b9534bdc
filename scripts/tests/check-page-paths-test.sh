#!/usr/bin/env bash
# check-page-paths.sh fed a page and an installed tree of its own: CASE
# `good' must pass, every other case names a path that the tree lacks, as
# installed or with its documents compressed, or names none at all.
#
# usage: check-page-paths-test.sh CASE
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
check=$(cd "$(dirname "$0")/.." && pwd)/check-page-paths.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

doc=$work/root/usr/share/doc/quorvel
mkdir -p "$doc" "$work/root/usr/share/bash-completion/completions"
head -c 5000 /dev/zero | tr '\0' 'x' > "$doc/README.md"
echo 'Format: ...' > "$doc/copyright"
echo changes | gzip -9n > "$doc/changelog.gz"
touch "$work/root/usr/share/bash-completion/completions/quorvel"

# page LINE...: a page of those lines, after a few that name no path.
page() {
    printf '%s\n' '.TH QUORVEL 1' '.SH FILES' 'It reads /proc/self/mountinfo.' "$@" |
        gzip -9n > "$work/quorvel.1.gz"
}

expect=fail
case $1 in
good)
    expect=pass
    page '.I /usr/share/doc/quorvel/' '.I /usr/share/bash-completion/completions/quorvel' \
        'The text is in' '.IR /usr/share/doc/quorvel/copyright .' \
        'and \fI/usr/share/doc/quorvel/changelog.gz\fP.'
    ;;
readme_by_name) # dh_compress makes it README.md.gz
    page '.I /usr/share/doc/quorvel/README.md'
    ;;
missing_path)
    page '.I /usr/share/doc/quorvel/' '.I /usr/share/doc/quorvel/NEWS'
    ;;
file_as_directory)
    page '.I /usr/share/doc/quorvel/copyright/'
    ;;
no_paths)
    page 'Nothing installed is named.'
    ;;
truncated_page) # gzip fails, after giving the lines before the missing path
    page '.I /usr/share/doc/quorvel/' \
        "$(awk 'BEGIN { srand(1); for (i = 0; i < 20000; i++) print int(rand() * 1e9) }')" \
        '.I /usr/share/doc/quorvel/NEWS'
    size=$(stat -c %s "$work/quorvel.1.gz")
    truncate -s $((size / 2)) "$work/quorvel.1.gz"
    gzip -dc "$work/quorvel.1.gz" > "$work/decompressed" 2> /dev/null && gzip_status=0 || gzip_status=$?
    if ((gzip_status == 0)) || ! grep -qx '.I /usr/share/doc/quorvel/' "$work/decompressed" ||
        grep -q NEWS "$work/decompressed"; then
        echo "gzip -dc of the page cut to $((size / 2)) bytes exited $gzip_status and gave" \
            "$(wc -l < "$work/decompressed") lines, not the first path alone: skipped"
        exit 77
    fi
    ;;
*)
    echo "no such case: $1" >&2
    exit 2
    ;;
esac

if "$check" "$work/quorvel.1.gz" "$work/root" /usr share/doc/quorvel; then
    result=pass
else
    result=fail
fi
if [[ $result != "$expect" ]]; then
    echo "check-page-paths.sh: case $1 should $expect, and did not" >&2
    exit 1
fi
echo "check-page-paths.sh: case $1: ${expect}ed, as it should"
