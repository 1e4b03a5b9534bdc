#!/usr/bin/env bash
# Writes the source release of the commit checked out in SOURCE_DIR to
# OUT_DIR/quorvel-VERSION.tar.gz: exactly the files git holds for that
# commit, under quorvel-VERSION/, owned by 0/0 with modes 0644 and 0755,
# each with the time of the commit, compressed without a name or time
# stamp, and one file more, quorvel-VERSION/SOURCE_DATE_EPOCH, holding that
# time in seconds: without git, the unpacked tree still knows the time its
# packages must carry to be the release's bytes (scripts/commit-time.sh
# reads it). Every clone of one commit gives the same bytes, whatever the
# user's git settings or umask.
#
# usage: dist.sh SOURCE_DIR OUT_DIR VERSION
# Exits 3, with one line on standard error, when SOURCE_DIR is not the top of
# a git clone with a commit (an unpacked source tarball, say) or git is
# missing: the tarball is made from a clone only.
set -euo pipefail

(($# == 3)) || { echo "usage: $0 SOURCE_DIR OUT_DIR VERSION" >&2; exit 2; }
source_dir=$1 out_dir=$2 name=quorvel-$3

not_a_clone() {
    echo "dist: $1: $name.tar.gz, the source tarball, is made from a git clone only" >&2
    exit 3
}
command -v git > /dev/null || not_a_clone "git not found"
# A source tree unpacked inside another clone (a distribution's packaging
# repository) is not that clone's top, and its HEAD is not quorvel's commit.
top=$(git -C "$source_dir" rev-parse --show-toplevel 2> /dev/null) ||
    not_a_clone "$source_dir is not a git clone"
[[ "$(realpath "$top")" == "$(realpath "$source_dir")" ]] ||
    not_a_clone "$source_dir is not the top of the git clone $top"
git -C "$source_dir" rev-parse --verify -q HEAD > /dev/null ||
    not_a_clone "the git clone $source_dir has no commit"
if [[ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ]]; then
    echo "dist: warning: changes not committed are not in the tarball, which holds commit" \
        "$(git -C "$source_dir" rev-parse --short HEAD)" >&2
fi

tarball=$out_dir/$name.tar.gz
# git archive gives an added file the commit's time and the mode tar.umask
# leaves, like the others.
stamp=$(mktemp -d)
trap 'rm -rf "$stamp"' EXIT
git -C "$source_dir" log -1 --format=%ct > "$stamp/SOURCE_DATE_EPOCH"
git -C "$source_dir" -c tar.umask=0022 -c core.autocrlf=false \
    archive --format=tar --prefix="$name/" --add-file="$stamp/SOURCE_DATE_EPOCH" HEAD |
    gzip -9 -n > "$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "dist: $tarball"
