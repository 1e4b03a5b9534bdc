#!/usr/bin/env bash
# check-tarball-build.sh on the source tarball of SOURCE_DIR's commit, which
# dist.sh makes here, compared with:
#   good            the packages that a fresh clone of the commit builds:
#                   must pass;
#   other_packages  packages of the same names holding other bytes, given as
#                   a clone's: must fail, naming both and showing
#                   diffoscope's report where it is installed.
#
# usage: check-tarball-build-test.sh SOURCE_DIR VERSION CASE
#        (exits 77, skipped, where SOURCE_DIR is no git clone, which the
#        source tarball is made from)
set -euo pipefail

(($# == 3)) || { echo "usage: $0 SOURCE_DIR VERSION CASE" >&2; exit 2; }
source_dir=$(cd "$1" && pwd) version=$2 case_name=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/build"
dist_status=0
"$source_dir/scripts/dist.sh" "$source_dir" "$work/build" "$version" > /dev/null 2> "$work/dist.err" ||
    dist_status=$?
if ((dist_status == 3)); then
    echo "no source tarball: $(cat "$work/dist.err"): skipped"
    exit 77
fi
((dist_status == 0)) || { cat "$work/dist.err" >&2; exit 1; }

arguments=("$work/build" "$version")
wrong=
case $case_name in
good) ;;
other_packages)
    mkdir "$work/clone"
    arch=$(dpkg --print-architecture)
    for package in "quorvel_${version}_$arch.deb" "quorvel-$version-$(uname -s)-$(uname -m).tar.gz"; do
        echo "not $package" > "$work/clone/$package"
    done
    arguments+=("$work/clone")
    wrong="quorvel_${version}_$arch.deb from the unpacked tarball differs from a clone's"
    ;;
*)
    echo "usage: $0 SOURCE_DIR VERSION CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
"$source_dir/scripts/check-tarball-build.sh" "${arguments[@]}" > "$work/out" 2> "$work/err" ||
    check_status=$?
status=0
if [[ -z $wrong ]]; then
    ((check_status == 0)) || status=1
else
    ((check_status == 1)) && grep -qF -- "$wrong" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-tarball-build.sh "$check_status" "$work/out" "$work/err"
