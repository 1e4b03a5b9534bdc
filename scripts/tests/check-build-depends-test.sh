#!/usr/bin/env bash
# check-build-depends.sh fed a PACKAGING.md and a packages.txt of its own:
# CASE `good', and the other cases that set expect=pass, hold a field that
# matches and must pass; every other case holds one mismatch it must fail on.
#
# usage: check-build-depends-test.sh CASE
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
check=$(cd "$(dirname "$0")/.." && pwd)/check-build-depends.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/packages.txt" << 'END'
# A header the check skips.
## build
build-essential
g++
cmake
gzip
## package
dpkg-dev
git
## test
libgtest-dev
# a comment inside a section
strace
## develop
clang
END

# packaging FIELD...: a PACKAGING.md whose Build-Depends field is the lines
# given, the first after "Build-Depends:", each further one indented more,
# then the line $next_field at the field's own indent, when set.
next_field=
packaging() {
    {
        echo "Some text, then the field in an indented block:"
        echo
        printf '    Build-Depends: %s\n' "$1"
        shift
        (($# == 0)) || printf '                   %s\n' "$@"
        [[ -z $next_field ]] || printf '    %s\n' "$next_field"
        echo
        echo "    Standards-Version: 4.6.2"
    } > "$work/PACKAGING.md"
}

expect=fail
case $1 in
good)
    expect=pass
    packaging 'debhelper-compat (= 13), cmake (>= 3.25),' \
        'libgtest-dev <!nocheck>, strace <!nocheck>'
    ;;
missing_test_tool) # strace left out, as the issue found it
    packaging 'debhelper-compat (= 13), cmake (>= 3.25), libgtest-dev <!nocheck>'
    ;;
extra_package)
    packaging 'debhelper-compat (= 13), cmake (>= 3.25), libgtest-dev <!nocheck>,' \
        'strace <!nocheck>, lintian <!nocheck>'
    ;;
unmarked_test_tool) # a test tool every build would have to install
    packaging 'debhelper-compat (= 13), cmake (>= 3.25), libgtest-dev <!nocheck>, strace'
    ;;
marked_build_tool) # the build's own tool left out under nocheck
    packaging 'debhelper-compat (= 13), cmake (>= 3.25) <!nocheck>,' \
        'libgtest-dev <!nocheck>, strace <!nocheck>'
    ;;
positive_profile) # <nocheck> installs strace only when the tests are not run
    packaging 'debhelper-compat (= 13), cmake (>= 3.25),' \
        'libgtest-dev <!nocheck>, strace <nocheck>'
    ;;
no_blanks) # a name ends where its version, architectures or profiles begin
    expect=pass
    packaging 'debhelper-compat(= 13), cmake(>= 3.25),' \
        'libgtest-dev<!nocheck>, strace[amd64]<!nocheck>'
    ;;
next_field_after) # the next field, at the field's indent, is not part of it
    expect=pass
    next_field='Build-Conflicts: lintian'
    packaging 'debhelper-compat (= 13), cmake (>= 3.25),' \
        'libgtest-dev <!nocheck>, strace <!nocheck>'
    ;;
no_field)
    printf 'Nothing here names the field.\n' > "$work/PACKAGING.md"
    ;;
*)
    echo "no such case: $1" >&2
    exit 2
    ;;
esac

if "$check" "$work/PACKAGING.md" "$work/packages.txt"; then result=pass; else result=fail; fi
if [[ $result != "$expect" ]]; then
    echo "check-build-depends.sh: case $1 should $expect, and did not" >&2
    exit 1
fi
echo "check-build-depends.sh: case $1: ${expect}ed, as it should"
