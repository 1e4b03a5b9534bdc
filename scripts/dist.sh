#!/usr/bin/env bash
# Writes the source release of the commit checked out in SOURCE_DIR to
# OUT_DIR/quorvel-VERSION.tar.gz: exactly the files git holds for that
# commit, under quorvel-VERSION/, owned by 0/0 with modes 0644 and 0755,
# compressed without a name or time stamp. Every clone of one commit gives
# the same bytes, whatever the user's git settings or umask.
#
# usage: dist.sh SOURCE_DIR OUT_DIR VERSION
set -euo pipefail

(($# == 3)) || { echo "usage: $0 SOURCE_DIR OUT_DIR VERSION" >&2; exit 2; }
source_dir=$1 out_dir=$2 name=quorvel-$3

command -v git > /dev/null ||
    { echo "dist: git not found: the source tarball is made from a git clone by git archive" >&2; exit 1; }
git -C "$source_dir" rev-parse --verify -q HEAD > /dev/null ||
    { echo "dist: $source_dir is not a git clone with a commit: the source tarball is made from one" >&2; exit 1; }
if [[ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ]]; then
    echo "dist: warning: changes not committed are not in the tarball, which holds commit" \
        "$(git -C "$source_dir" rev-parse --short HEAD)" >&2
fi

tarball=$out_dir/$name.tar.gz
git -C "$source_dir" -c tar.umask=0022 -c core.autocrlf=false \
    archive --format=tar --prefix="$name/" HEAD | gzip -9 -n > "$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "dist: $tarball"
