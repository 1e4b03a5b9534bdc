#!/usr/bin/env bash
# check-registered-cases.sh fed a stand-in build tree, whose ctest knows the
# tests t.CASE that the case registers, and a stand-in test script with the
# cases first, and second and third in one arm:
#   good                all three registered: must pass;
#   unregistered        t.first and t.third: must fail, naming second;
#   unregistered_alternative  t.first and t.second: must fail, naming third;
#   unknown_registered  the three and t.fourth: must fail, naming fourth.
#
# usage: check-registered-cases-test.sh CASE
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
command -v ctest > /dev/null || { echo "ctest not found: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in script's arms are written by printf, so that this script's
# own lines hold no arm but its own cases'.
printf '%s\n' "case \$1 in" 'first) # the first case' '    ;;' 'second | third)' '    ;;' \
    "*) echo 'no such case' >&2 ;;" 'esac' > "$work/stand-in-test.sh"

case $case_name in
good)
    tests=(first second third) wrong=
    ;;
unregistered)
    tests=(first third) wrong=-second
    ;;
unregistered_alternative)
    tests=(first second) wrong=-third
    ;;
unknown_registered)
    tests=(first second third fourth) wrong=+fourth
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
mkdir "$work/build"
# Another prefix's test, which the check must not take for one of t's.
printf 'add_test(tt.other true)\n' > "$work/build/CTestTestfile.cmake"
printf 'add_test(t.%s true)\n' "${tests[@]}" >> "$work/build/CTestTestfile.cmake"

check_status=0
"$here/check-registered-cases.sh" "$work/build" "t=$work/stand-in-test.sh" \
    > "$work/out" 2> "$work/err" || check_status=$?
status=0
if [[ -z $wrong ]]; then
    ((check_status == 0)) && [[ ! -s $work/err ]] || status=1
else
    # The diff's line for the one name that differs, and only that one.
    ((check_status == 1)) && [[ $(grep -c '^[-+][a-z]' "$work/err") == 1 ]] || status=1
    grep -qx -- "$wrong" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-registered-cases.sh "$check_status" "$work/out" "$work/err"
