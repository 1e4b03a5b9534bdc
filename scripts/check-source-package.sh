#!/usr/bin/env bash
# Builds the source package of a build tree (CPack's source configuration)
# into a temporary directory and fails unless it holds exactly the files
# under version control: no build trees, no .git, no editors' files.
#
# usage: check-source-package.sh BUILD_DIR
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build_dir=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build_dir/CPackSourceConfig.cmake" -B "$work" > "$work/cpack.log" ||
    { cat "$work/cpack.log" >&2; exit 1; }
tarball=$(find "$work" -maxdepth 1 -name 'quorvel-*-Source.tar.gz')
[[ -f "$tarball" ]] || { echo "cpack made no quorvel-*-Source.tar.gz" >&2; exit 1; }
top=$(basename "$tarball" .tar.gz)

if ! diff -u <(git ls-files | sort) \
    <(tar -tzf "$tarball" | grep -v '/$' | sed "s|^$top/||" | sort) \
    --label 'git ls-files' --label "$(basename "$tarball")"; then
    echo "the source package does not hold exactly the files under version control" >&2
    exit 1
fi
echo "$(basename "$tarball"): the $(git ls-files | wc -l) files under version control, nothing else"
