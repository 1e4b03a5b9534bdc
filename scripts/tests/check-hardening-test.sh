#!/usr/bin/env bash
# .ci/check-hardening fed a program of its own, compiled here by g++ with the
# project's hardening flags, one of them taken away or undone as the case
# says, and a stand-in build tree whose compile commands are those flags:
#   good                   every flag: must pass;
#   no_pie                 -no-pie;
#   no_stack_protector     -fno-stack-protector;
#   no_fortify             _FORTIFY_SOURCE undefined;
#   no_relro               -z norelro;
#   lazy_binding           -z lazy (RELRO, but not full);
#   no_stack_clash_command a compile command of src/ without
#                          -fstack-clash-protection;
#   no_cf_protection_command  one without -fcf-protection.
# Each case but good must fail, naming what is missing.
#
# usage: check-hardening-test.sh CASE   (exits 77, skipped, without g++ or hardening-check)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
for tool in g++ hardening-check; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A stack buffer (the protector's) and a formatted print of it (a checked
# function's), as the program has.
printf '%s\n' '#include <cstdio>' '#include <cstring>' \
    'int main(int argc, char **argv) {' '    char line[64];' \
    '    std::snprintf(line, sizeof line, "%s", argc > 1 ? argv[1] : "");' \
    '    std::printf("%s %zu\n", line, std::strlen(line));' '}' > "$work/program.cpp"
compile=(-O2 -D_FORTIFY_SOURCE=2 -fPIE -fstack-protector-strong -fstack-clash-protection)
# x86 only; elsewhere the check requires it nowhere.
if g++ -fcf-protection -Werror -x c++ -c -o /dev/null /dev/null 2> /dev/null; then
    compile+=(-fcf-protection)
elif [[ $case_name == no_cf_protection_command ]]; then
    echo "g++ does not take -fcf-protection on $(uname -m): skipped"
    exit 77
fi
link=(-pie -z relro -z now)
commands=("${compile[@]}")
case $case_name in
good) wrong= ;;
no_pie)
    compile+=(-fno-PIE) link+=(-no-pie) wrong='Position Independent Executable: no'
    ;;
no_stack_protector)
    compile+=(-fno-stack-protector) wrong='Stack protected: no'
    ;;
no_fortify)
    compile+=(-U_FORTIFY_SOURCE) wrong='Fortify Source functions: no'
    ;;
no_relro)
    link+=(-z norelro) wrong='Read-only relocations: no'
    ;;
lazy_binding)
    link+=(-z lazy) wrong='Immediate binding: no'
    ;;
no_stack_clash_command)
    commands=("${compile[@]/-fstack-clash-protection/}")
    wrong='hardening: -fstack-clash-protection: NO, missing from some compile commands of src/'
    ;;
no_cf_protection_command)
    commands=("${compile[@]/-fcf-protection/}")
    wrong='hardening: -fcf-protection: NO, missing from some compile commands of src/'
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
g++ "${compile[@]}" "${link[@]}" -o "$work/program" "$work/program.cpp"

# The build tree as far as the check reads it: its compiler, and a compile
# command for each of two sources of src/, the second with the case's flags.
mkdir "$work/build"
echo "CMAKE_CXX_COMPILER:FILEPATH=$(command -v g++)" > "$work/build/CMakeCache.txt"
{
    echo '['
    for flags in "${compile[*]}" "${commands[*]}"; do
        printf '{\n  "command": "/usr/bin/g++ %s -o x.o -c /project/src/%s.cpp",\n},\n' \
            "$flags" "$RANDOM"
    done
    echo ']'
} > "$work/build/compile_commands.json"

check_status=0
"$here/../../.ci/check-hardening" "$work/program" "$work/build" > "$work/out" 2> "$work/err" ||
    check_status=$?
status=0
if [[ -z $wrong ]]; then
    ((check_status == 0)) || status=1
else
    ((check_status == 1)) || status=1
    grep -qF -- "$wrong" "$work/out" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-hardening "$check_status" "$work/out" "$work/err"
