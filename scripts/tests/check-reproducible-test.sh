#!/usr/bin/env bash
# check-reproducible.sh run in a copy of SOURCE_DIR (an unpacked tree, no
# clone: its files all but build/ and .git), as it is or with one fault
# planted in how the packages are made, which only another build shows:
#   good                  nothing planted: must pass;
#   umask_ar_modes        the .deb's outer ar members keep the builder's
#                         umask: must fail, diffoscope showing them
#                         rw-rw-r-- under umask 002;
#   builder_owns_tarball  the binary tarball keeps its builder as owner:
#                         must fail, diffoscope showing nobody's 65534
#                         (run as root only: as anyone else the check has no
#                         other user to build as, and the case is skipped).
#
# usage: check-reproducible-test.sh SOURCE_DIR CASE
#        (exits 77, skipped, where the check lacks a tool)
set -euo pipefail

(($# == 2)) || { echo "usage: $0 SOURCE_DIR CASE" >&2; exit 2; }
source_dir=$(cd "$1" && pwd) case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir "$tree"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -

# plant SED-EXPRESSION: the fault, in cmake/NormalizePackages.cmake, which
# must change by it.
plant() {
    local file=$tree/cmake/NormalizePackages.cmake
    cp "$file" "$work/unplanted"
    sed -i "$1" "$file"
    ! cmp -s "$file" "$work/unplanted" ||
        { echo "cmake/NormalizePackages.cmake holds nothing for '$1' to change" >&2; exit 1; }
}

shows=
case $case_name in
good) ;;
umask_ar_modes)
    plant 's/^\( *\)quorvel_fix_ar_modes(.*package.*)/\1# (planted) no ar modes fixed/'
    shows='-rw-rw-r-- .* debian-binary$'
    ;;
builder_owns_tarball)
    ((EUID == 0)) || { echo "as $(id -un), no other user builds: skipped"; exit 77; }
    plant 's/ --owner=0 --group=0 / /'
    shows=' 65534 .* quorvel-.*/bin/quorvel$'
    ;;
*)
    echo "usage: $0 SOURCE_DIR CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
SOURCE_DATE_EPOCH=1700000000 "$tree/scripts/check-reproducible.sh" > "$work/out" 2> "$work/err" ||
    check_status=$?
((check_status == 77)) && { cat "$work/out"; exit 77; }
status=0
if [[ -z $shows ]]; then
    ((check_status == 0)) && grep -qx "the packages are reproducible" "$work/out" || status=1
else
    # diffoscope's report, on standard output, shows the planted difference.
    ((check_status == 1)) && grep -Eq -- "$shows" "$work/out" || status=1
fi
report_case "$status" "$case_name" check-reproducible.sh "$check_status" "$work/out" "$work/err"
