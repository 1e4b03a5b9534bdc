#!/usr/bin/env bash
# Fails unless lintian finds neither an error nor a warning in the Debian
# package (lintian judges its modes, owners, control fields, dependencies,
# changelog and copyright file), and unless what lintian cannot know holds:
# both packages hold exactly the program, its manual page, its documents and
# its bash completion, which work when unpacked; they are named for the
# version and the architecture, whose Version field and newest changelog
# entry are this version; the .deb's outer ar members have mode 0644, owned
# by 0/0, as dpkg-deb writes them; and the tarball lists its top directory
# first and holds nothing outside it, every entry owned by 0/0 with Debian's
# modes.
#
# usage: check-package.sh [--strict] DEB TGZ VERSION
#        check-package.sh [--strict] --build BUILD_DIR VERSION
#            (first runs CPack on BUILD_DIR into a temporary directory)
#        --strict: for the packages of the package preset, built for /usr:
#        lintian's informational tags fail too (a debug build lacks the
#        optimiser's fortified calls), and every path the manual page names
#        must be where the .deb installs it (check-page-paths.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/installed-tree.sh
source "$here/installed-tree.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tools' own scratch files (lintian leaves one behind) go with it.
export TMPDIR=$work

for tool in dpkg-deb dpkg-shlibdeps tar lintian ar; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done

lintian_fail_on=error,warning
strict=false
if [[ ${1:-} == --strict ]]; then
    lintian_fail_on=error,warning,info
    strict=true
    shift
fi
if (($# == 3)) && [[ $1 == --build ]]; then
    install_dirs "$2"
    cpack --config "$2/CPackConfig.cmake" -G 'DEB;TGZ' -B "$work/out" > "$work/cpack.log" ||
        { cat "$work/cpack.log" >&2; exit 1; }
    deb=$(find "$work/out" -maxdepth 1 -name 'quorvel_*.deb')
    tgz=$(find "$work/out" -maxdepth 1 -name 'quorvel-*.tar.gz')
elif (($# == 3)); then
    install_dirs
    deb=$1
    tgz=$2
else
    echo "usage: $0 [--strict] DEB TGZ VERSION | $0 [--strict] --build BUILD_DIR VERSION" >&2
    exit 2
fi
expected_version=$3
for file in "$deb" "$tgz"; do
    [[ -f "$file" ]] || { echo "no package file '$file'" >&2; exit 1; }
done

status=0

# Each check reports what it finds wrong and returns 1; all of them run,
# but lintian (below).
check_control_fields() {
    local name version logged
    name=$(dpkg-deb -f "$deb" Package)
    version=$(dpkg-deb -f "$deb" Version)
    [[ "$name" == quorvel ]] || { echo "Package: '$name'" >&2; return 1; }
    [[ "$version" == "$expected_version" ]] || { echo "Version: '$version'" >&2; return 1; }
    # The changelog's newest entry is this release.
    logged=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./$deb_prefix/$docdir/changelog.gz" |
        gzip -dc | dpkg-parsechangelog -l - -S Version) || return 1
    [[ "$logged" == "$expected_version" ]] || {
        echo "the changelog's newest entry is version '$logged', not $expected_version" >&2
        return 1
    }
    echo "$(basename "$deb"): Package $name, Version $version, Depends $(dpkg-deb -f "$deb" Depends)"
}

# The names Debian and CPack give them: quorvel_VERSION_ARCH.deb and
# quorvel-VERSION-SYSTEM-PROCESSOR.tar.gz.
check_file_names() {
    local arch
    arch=$(dpkg-deb -f "$deb" Architecture)
    [[ "$(basename "$deb")" == "quorvel_${expected_version}_$arch.deb" ]] || {
        echo "$(basename "$deb"): not named quorvel_${expected_version}_$arch.deb" >&2
        return 1
    }
    [[ "$(basename "$tgz")" == "quorvel-$expected_version-$(uname -s)-$(uname -m).tar.gz" ]] || {
        echo "$(basename "$tgz"): not named for the version and the architecture" >&2
        return 1
    }
}

# dpkg-deb -c lists "./usr/bin/quorvel" in its last column; keep files only.
# CPack installs a Debian package's tree under /usr.
deb_prefix=usr
check_deb_contents() {
    local listing files
    listing=$(dpkg-deb -c "$deb") || return 1
    files=$(awk '$1 ~ /^-/ { sub(/^\.\//, "", $NF); print $NF }' <<< "$listing")
    dpkg-deb -x "$deb" "$work/deb" || return 1
    check_installed_tree "$work/deb" "$expected_version" "$deb_prefix/$bindir" \
        "$deb_prefix/$datadir" "$deb_prefix/$mandir" "$deb_prefix/$docdir" "$files" || return 1
    if $strict; then
        "$here/check-page-paths.sh" "$work/deb/$deb_prefix/$mandir/man1/quorvel.1.gz" \
            "$work/deb" "/$deb_prefix" "$docdir" || return 1
    fi
    echo "$(basename "$deb"):"
    indent <<< "$files"
}

# The tarball holds one directory named after itself with the tree inside,
# listed first, so that it unpacks with its own mode and not the umask's.
check_tgz_contents() {
    local top listing files
    top=$(basename "$tgz" .tar.gz)
    listing=$(tar --numeric-owner -tzvf "$tgz") || return 1
    check_listed_modes "$(basename "$tgz")" "$listing" 0/0 || return 1
    [[ "$(head -n 1 <<< "$listing" | awk '{ print $NF }')" == "$top/" ]] || {
        echo "$(basename "$tgz"): the first entry is not its top directory $top/:" >&2
        head -n 1 <<< "$listing" | indent >&2
        return 1
    }
    files=$(awk '$1 ~ /^-/ { print $NF }' <<< "$listing")
    if grep -v "^$top/" <<< "$files"; then
        echo "$(basename "$tgz"): the files above lie outside $top/" >&2
        return 1
    fi
    # shellcheck disable=SC2001 # only a leading "$top/" goes
    files=$(sed "s|^$top/||" <<< "$files")
    mkdir "$work/tgz" && tar -xzf "$tgz" -C "$work/tgz" || return 1
    check_installed_tree "$work/tgz/$top" "$expected_version" "$bindir" "$datadir" "$mandir" \
        "$docdir" "$files" || return 1
    echo "$(basename "$tgz"):"
    indent <<< "$files"
}

# lintian must find no error and no warning; an informational tag may stay
# only when the package overrides it, with its reason.
check_lintian() {
    local report result=0
    report=$(lintian --display-info --fail-on "$lintian_fail_on" "$deb" 2>&1) || result=1
    report=$(grep -v '^running with root privileges is not recommended!$' <<< "$report" || true)
    if ((result != 0)); then
        printf 'lintian %s:\n%s\n' "$(basename "$deb")" "$report" >&2
        return 1
    fi
    echo "lintian $(basename "$deb"): ${report:-no tags}"
}

# The ar archive around the package: CPack writes its members with modes of
# the builder's umask, which cmake/NormalizePackages.cmake sets to 0644, as
# dpkg-deb writes them; each must be so, and owned by 0/0. lintian does not
# look.
check_ar_modes() {
    local wrong
    wrong=$(ar tv "$deb" | awk '$1 != "rw-r--r--" || $2 != "0/0"') || return 1
    [[ -z "$wrong" ]] && return 0
    echo "$(basename "$deb"): outer members not of mode 0644 and owner 0/0:" >&2
    indent <<< "$wrong" >&2
    return 1
}

check_control_fields || status=1
check_ar_modes || status=1
check_file_names || status=1
check_deb_contents || status=1
check_tgz_contents || status=1
# lintian takes seconds where the others take a fraction of one: it judges
# only packages that passed them.
((status != 0)) || check_lintian || status=1
exit "$status"
