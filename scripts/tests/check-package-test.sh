#!/usr/bin/env bash
# check-package.sh fed the Debian package and the tarball that CPack makes
# from BUILD_DIR, as they are (good) or with one fault planted in one of
# them, each of what lintian does not look at and one lintian finds:
#   lintian_warning      the .deb's copyright file 0664 (lintian warns);
#   ar_member_mode       the .deb's first ar member 0664;
#   deb_extra_file       the .deb holds a file more, NEWS;
#   deb_wrong_name       the .deb named for another architecture;
#   deb_version_field    the .deb's Version another version;
#   changelog_version    the .deb's changelog's newest entry another version;
#   tgz_wrong_name       the tarball named for another processor;
#   tgz_owner            the tarball's entries owned by 1000/1000;
#   tgz_mode             the tarball's copyright file 0664;
#   tgz_top_not_first    the tarball's top directory listed last;
#   tgz_outside_top      the tarball holds a file outside its top directory;
#   tgz_program_broken   the tarball's program prints another version;
#   tgz_page_broken      the tarball's manual page another page.
# The good case must pass; each other one must fail, saying what is wrong.
#
# The packages are made once, by CPack, into BUILD_DIR/check-package-packages
# (--packages, which the cases need first), and every case plants its fault
# in copies of them.
#
# usage: check-package-test.sh BUILD_DIR VERSION CASE|--packages
#        (exits 77, skipped, where check-package.sh lacks a tool)
set -euo pipefail

(($# == 3)) || { echo "usage: $0 BUILD_DIR VERSION CASE|--packages" >&2; exit 2; }
build_dir=$(cd "$1" && pwd) version=$2 case_name=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/installed-tree.sh
source "$here/../installed-tree.sh"
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
for tool in dpkg-deb cpack ar; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done
install_dirs "$build_dir"
packages=$build_dir/check-package-packages
if [[ $case_name == --packages ]]; then
    rm -rf "$packages"
    cpack --config "$build_dir/CPackConfig.cmake" -G 'DEB;TGZ' -B "$packages" > /dev/null
    rm -rf "$packages/_CPack_Packages"
    ls "$packages"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The planted trees keep the modes given them here, whatever the caller's.
umask 022

mkdir "$work/out"
cp "$packages"/quorvel_*.deb "$packages"/quorvel-*.tar.gz "$work/out/"
deb=$(find "$work/out" -maxdepth 1 -name 'quorvel_*.deb')
tgz=$(find "$work/out" -maxdepth 1 -name 'quorvel-*.tar.gz')
top=$(basename "$tgz" .tar.gz)

# in_deb COMMAND...: runs the command in the .deb's unpacked tree (the
# control files in DEBIAN/), then packs it again.
in_deb() {
    dpkg-deb -R "$deb" "$work/deb"
    (cd "$work/deb" && "$@")
    dpkg-deb --root-owner-group -Zgzip -b "$work/deb" "$deb" > /dev/null
}
# in_tgz COMMAND...: runs the command in the tarball's unpacked tree, then
# packs it again from the list $work/entries (the tarball's own order, when
# the command leaves it), owned as $tar_owner says (0/0).
tar_owner=(--owner=0 --group=0)
in_tgz() {
    mkdir "$work/tgz"
    tar -xzpf "$tgz" -C "$work/tgz"
    tar -tzf "$tgz" > "$work/entries"
    (cd "$work/tgz" && "$@")
    tar --create --format=ustar --no-recursion "${tar_owner[@]}" --numeric-owner \
        -C "$work/tgz" -T "$work/entries" -f - | gzip -9n > "$tgz"
}

wrong=
case $case_name in
good) ;;
lintian_warning)
    in_deb chmod 0664 "usr/$docdir/copyright"
    wrong="lintian $(basename "$deb"):"
    ;;
ar_member_mode)
    # The mode field of the first member's header, at byte 8 + 40.
    printf '100664  ' | dd of="$deb" bs=1 seek=48 conv=notrunc status=none
    wrong="    rw-rw-r-- 0/0"
    ;;
deb_extra_file)
    in_deb cp "usr/$docdir/copyright" "usr/$docdir/NEWS"
    wrong="+usr/$docdir/NEWS"
    ;;
deb_wrong_name)
    mv "$deb" "$work/out/quorvel_${version}_all.deb"
    deb=$work/out/quorvel_${version}_all.deb
    wrong="quorvel_${version}_all.deb: not named quorvel_${version}_"
    ;;
deb_version_field)
    in_deb sed -i "s/^Version: .*/Version: $version.1/" DEBIAN/control
    wrong="Version: '$version.1'"
    ;;
changelog_version)
    in_deb sh -c "gzip -dc usr/$docdir/changelog.gz | sed '1s/([^)]*)/($version.1)/' |
        gzip -9n > changelog.new && mv changelog.new usr/$docdir/changelog.gz"
    wrong="the changelog's newest entry is version '$version.1', not $version"
    ;;
tgz_wrong_name)
    mv "$tgz" "$work/out/quorvel-$version-Linux-other.tar.gz"
    tgz=$work/out/quorvel-$version-Linux-other.tar.gz
    wrong="quorvel-$version-Linux-other.tar.gz: not named for the version and the architecture"
    ;;
tgz_owner)
    tar_owner=(--owner=1000 --group=1000)
    in_tgz true
    wrong="    drwxr-xr-x 1000/1000 $top/"
    ;;
tgz_mode)
    in_tgz chmod 0664 "$top/$docdir/copyright"
    wrong="    -rw-rw-r-- 0/0 $top/$docdir/copyright"
    ;;
tgz_top_not_first)
    in_tgz sh -c "{ sed 1d '$work/entries' && sed -n 1p '$work/entries'; } > '$work/moved' &&
        mv '$work/moved' '$work/entries'"
    wrong="$(basename "$tgz"): the first entry is not its top directory $top/:"
    ;;
tgz_outside_top)
    in_tgz sh -c "mkdir elsewhere && echo text > elsewhere/file && printf '%s\n' elsewhere/ \
        elsewhere/file >> '$work/entries'"
    wrong="$(basename "$tgz"): the files above lie outside $top/"
    ;;
tgz_program_broken)
    in_tgz sh -c "printf '#!/bin/sh\necho quorvel $version.1\n' > '$top/$bindir/quorvel'"
    wrong="--version: 'quorvel $version.1', expected 'quorvel $version'"
    ;;
tgz_page_broken)
    command -v man > /dev/null || { echo "man not found: skipped"; exit 77; }
    in_tgz sh -c "printf '.TH OTHER 1\n.SH NAME\nother \\\\- another page\n' |
        gzip -9n > '$top/$mandir/man1/quorvel.1.gz'"
    wrong="does not render the page's NAME line"
    ;;
*)
    echo "usage: $0 BUILD_DIR VERSION CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
"$here/../check-package.sh" "$deb" "$tgz" "$version" > "$work/out.log" 2> "$work/err.log" ||
    check_status=$?
((check_status == 77)) && { cat "$work/out.log"; exit 77; }
status=0
if [[ -z $wrong ]]; then
    ((check_status == 0)) && [[ ! -s $work/err.log ]] || status=1
else
    ((check_status == 1)) || status=1
    # The installed trees' differences are diff's, on standard output.
    grep -qF -- "$wrong" "$work/out.log" "$work/err.log" || status=1
fi
report_case "$status" "$case_name" check-package.sh "$check_status" "$work/out.log" "$work/err.log"
