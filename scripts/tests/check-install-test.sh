#!/usr/bin/env bash
# scripts/check-install.sh fed, for the case named, BUILD_DIR itself or a
# stand-in build tree whose install is BUILD_DIR's with one mode spoilt
# after it:
#   good              BUILD_DIR, into a prefix and staged under umask 027;
#   closed_directory  staged under umask 027, the documents' directory left
#                     0750, as a root install under that umask left it
#                     before the install opened the directories it makes;
#   writable_file     into a prefix, the manual page left 0664;
#   made_under_027, made_under_002, made_under_022
#                     staged under that umask, the install making one more
#                     directory by mkdir, which takes its mode from the
#                     umask: 0750 and 0775 must fail, 0755 must pass.
# The good case and made_under_022 must pass; each other one must fail,
# naming that entry and no other.
#
# usage: check-install-test.sh BUILD_DIR VERSION CASE
set -euo pipefail

(($# == 3)) || { echo "usage: $0 BUILD_DIR VERSION CASE" >&2; exit 2; }
build_dir=$(cd "$1" && pwd) version=$2 case_name=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/installed-tree.sh
source "$here/../installed-tree.sh"
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
install_dirs "$build_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# stand_in CMAKE-CODE: a build tree in $work/build whose install runs
# BUILD_DIR's, then the code, where the prefix under DESTDIR is written
# $PREFIX.
stand_in() {
    mkdir "$work/build"
    cp "$build_dir/install-dirs.txt" "$work/build/"
    {
        echo "include([==[$build_dir/cmake_install.cmake]==])"
        echo "${1//\$PREFIX/\$ENV\{DESTDIR\}\$\{CMAKE_INSTALL_PREFIX\}}"
    } > "$work/build/cmake_install.cmake"
}
# made_by_mkdir MASK MODE: the stand-in whose install makes $prefix/share/made
# by mkdir, staged under umask MASK, where it gets MODE.
made_by_mkdir() {
    options=(--umask "$1")
    stand_in "execute_process(COMMAND mkdir \"\$PREFIX/share/made\" COMMAND_ERROR_IS_FATAL ANY)"
    wrong="$2 $(id -u)/$(id -g) ./${prefix#/}/share/made/"
}

tree=$build_dir
case $case_name in
good)
    ;;
closed_directory)
    options=(--umask 027)
    stand_in "file(CHMOD \$PREFIX/$docdir DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
        OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)"
    wrong="drwxr-x--- $(id -u)/$(id -g) ./${prefix#/}/$docdir/"
    ;;
writable_file)
    options=()
    stand_in "file(CHMOD \$PREFIX/$mandir/man1/quorvel.1.gz PERMISSIONS OWNER_READ OWNER_WRITE
        GROUP_READ GROUP_WRITE WORLD_READ)"
    wrong="-rw-rw-r-- $(id -u)/$(id -g) ./$mandir/man1/quorvel.1.gz"
    ;;
made_under_027)
    made_by_mkdir 027 drwxr-x---
    ;;
made_under_002)
    made_by_mkdir 002 drwxrwxr-x
    ;;
made_under_022)
    made_by_mkdir 022 drwxr-xr-x
    wrong=
    ;;
*)
    echo "usage: $0 BUILD_DIR VERSION CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
[[ $case_name == good ]] || tree=$work/build

run_check() {
    check_status=0
    "$here/../check-install.sh" "$@" "$tree" "$version" > "$work/out" 2> "$work/err" ||
        check_status=$?
}

status=0
if [[ $case_name == made_under_022 ]]; then
    run_check "${options[@]}"
    ((check_status == 0)) && grep -q "every mode as Debian's$" "$work/out" || status=1
elif [[ $case_name == good ]]; then
    for mask in "" 027; do
        run_check ${mask:+--umask "$mask"}
        if ((check_status != 0)) || ! grep -q "every mode as Debian's$" "$work/out"; then
            report_case 1 "$case_name${mask:+ (umask $mask)}" check-install.sh "$check_status" \
                "$work/out" "$work/err"
        fi
    done
else
    run_check "${options[@]}"
    # The header, then the one entry that is wrong.
    ((check_status == 1)) && [[ $(wc -l < "$work/err") == 2 ]] || status=1
    grep -qxF -- "    $wrong" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-install.sh "$check_status" "$work/out" "$work/err"
