#!/usr/bin/env bash
# Fails unless, for each PREFIX=SCRIPT given, the tests that BUILD_DIR's
# ctest knows by the name PREFIX.CASE are exactly the cases SCRIPT knows: the
# labels of its `case' arms that start a line (`name)', or `name | other)'
# for an arm of several), which is how every test script here writes its
# table of cases. A case left out of the CMake
# list, or a registered case that the script no longer has, then fails here
# rather than going unrun or failing as "no such case".
#
# usage: check-registered-cases.sh BUILD_DIR PREFIX=SCRIPT...
set -euo pipefail

(($# >= 2)) || { echo "usage: $0 BUILD_DIR PREFIX=SCRIPT..." >&2; exit 2; }
build_dir=$1
shift
registered=$(ctest --test-dir "$build_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[[ -n $registered ]] || { echo "ctest in $build_dir knows no test" >&2; exit 1; }

status=0
for pair in "$@"; do
    prefix=${pair%%=*} script=${pair#*=}
    [[ $pair == *=* && -f $script ]] || { echo "not PREFIX=SCRIPT: '$pair'" >&2; exit 2; }
    known=$(sed -En 's/^([a-z0-9_]+( *\| *[a-z0-9_]+)*)\).*/\1/p' "$script" | sed 's/ *| */\n/g' |
        sort -u)
    [[ -n $known ]] || { echo "$script: no cases" >&2; status=1; continue; }
    if ! diff -u <(echo "$known") <(awk -v p="$prefix." 'index($0, p) == 1 {
            print substr($0, length(p) + 1) }' <<< "$registered" | sort -u) \
        --label "$script's cases" --label "ctest's $prefix.*" >&2; then
        echo "the tests $prefix.* registered in $build_dir are not the cases of $script" >&2
        status=1
    fi
done
((status == 0)) && echo "every case of the $# scripts is registered, and nothing more"
exit "$status"
