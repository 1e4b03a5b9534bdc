#!/usr/bin/env bash
# scripts/check-bug-address.sh fed, for the case named, a build tree and a
# Debian package, each place naming the address or, in the case's one
# place, another:
#   good                 a stand-in build tree and package, all three right;
#   build_tree           BUILD_DIR's own program and page with the address
#                        it was configured with, and a package whose
#                        Maintainer is the one its CPack configuration gives;
#   other_help_address   --help's last line names another address;
#   other_page_address   so does the manual page's REPORTING BUGS;
#   other_maintainer_address  and the package's Maintainer field.
# The other address ends with the right one, so that only a comparison of
# the whole address fails it. The good cases must pass; each other one must
# fail, naming the place that is wrong and no other.
#
# usage: check-bug-address-test.sh BUILD_DIR CASE   (exits 77, skipped, without dpkg-deb)
set -euo pipefail

(($# == 2)) || { echo "usage: $0 BUILD_DIR CASE" >&2; exit 2; }
build_dir=$1 case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
command -v dpkg-deb > /dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
address=submit@bugs.example.net
other=not-$address
help_address=$address page_address=$address maintainer="quorvel maintainers <$address>"

# fake_build_dir DIR: a build tree's program and page, as far as the check
# reads them.
fake_build_dir() {
    mkdir -p "$1/doc"
    printf '#!/bin/sh\necho "Usage: quorvel [OPTION]... [FILE]"\necho "Report bugs to <%s>."\n' \
        "$help_address" > "$1/quorvel"
    chmod 0755 "$1/quorvel"
    printf '.SH REPORTING BUGS\nReport bugs to <%s>.\n.SH COPYRIGHT\n' "$page_address" \
        > "$1/doc/quorvel.1"
}

tree=$work/build
case $case_name in
good) ;;
build_tree)
    tree=$(cd "$build_dir" && pwd)
    address=$(sed -n 's/^QUORVEL_BUG_ADDRESS:STRING=//p' "$tree/CMakeCache.txt")
    maintainer=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_MAINTAINER "\(.*\)")$/\1/p' \
        "$tree/CPackConfig.cmake")
    [[ -n "$address" && -n "$maintainer" ]] || {
        echo "$tree: no QUORVEL_BUG_ADDRESS in CMakeCache.txt or no Maintainer in CPackConfig.cmake" >&2
        exit 1
    }
    ;;
other_help_address)
    help_address=$other
    wrong="quorvel --help ends with 'Report bugs to <$other>.', not the address $address"
    ;;
other_page_address)
    page_address=$other
    wrong="the manual page's REPORTING BUGS says 'Report bugs to <$other>.', not the address $address"
    ;;
other_maintainer_address)
    maintainer="quorvel maintainers <$other>"
    wrong="quorvel_0.0_all.deb: Maintainer '$maintainer', not the address $address"
    ;;
*)
    echo "usage: $0 BUILD_DIR CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
[[ $case_name == build_tree ]] || fake_build_dir "$tree"

mkdir -p "$work/package/DEBIAN"
cat > "$work/package/DEBIAN/control" << EOF
Package: quorvel
Version: 0.0
Architecture: all
Maintainer: $maintainer
Description: the check's test package
EOF
# dpkg-deb wants the modes a package has, whatever the umask.
chmod 0755 "$work/package" "$work/package/DEBIAN"
chmod 0644 "$work/package/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/package" "$work/quorvel_0.0_all.deb" > /dev/null

check_status=0
"$here/../check-bug-address.sh" "$tree" "$work/quorvel_0.0_all.deb" "$address" \
    > "$work/out" 2> "$work/err" || check_status=$?

status=0
if [[ -z "${wrong:-}" ]]; then
    ((check_status == 0)) && [[ ! -s $work/err ]] || status=1
    grep -qxF -- "--help, the manual page and the package's Maintainer name $address" "$work/out" ||
        status=1
else
    # One line, for the place that is wrong.
    ((check_status == 1)) && [[ $(wc -l < "$work/err") == 1 ]] || status=1
    grep -qxF -- "$wrong" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-bug-address.sh "$check_status" "$work/out" "$work/err"
