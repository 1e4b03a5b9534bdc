# shellcheck shell=bash
# Checks shared by the install, package and source tarball checks: where an
# installed quorvel tree puts each part, what it must hold, that what it
# holds works, and the modes of a tree or an archive. Sourced, not run.

# check_installed_tree ROOT VERSION BINDIR DATADIR MANDIR DOCDIR FILE_LIST
#   ROOT is where the tree lies, the directories are relative to it, and
#   FILE_LIST holds every regular file of the tree, one per line, relative to
#   ROOT. VERSION is the one the program must print.
#   Callers test the result, which switches set -e off in here, so every
#   step returns on failure by itself.
check_installed_tree() {
    local root=$1 version=$2 bindir=$3 datadir=$4 mandir=$5 docdir=$6 files=$7
    local expected
    expected=$(printf '%s\n' "$bindir/quorvel" "$mandir/man1/quorvel.1.gz" \
        "$docdir/README.md" "$docdir/copyright" "$docdir/changelog.gz" \
        "$datadir/bash-completion/completions/quorvel" | sort)
    if ! diff -u <(echo "$expected") <(sort <<< "$files") --label expected --label installed; then
        echo "the installed files differ from the expected ones" >&2
        return 1
    fi
    check_installed_program "$root/$bindir/quorvel" "$version" || return 1
    check_installed_page "$root/$mandir/man1/quorvel.1.gz" "$version" || return 1
    check_installed_documents "$root/$docdir" || return 1
}

check_installed_program() {
    local program=$1 expected_version=$2
    [[ -x "$program" ]] || { echo "$program is not executable" >&2; return 1; }
    local version
    version=$("$program" --version)
    [[ "$version" == "quorvel $expected_version" ]] || {
        echo "$program --version: '$version', expected 'quorvel $expected_version'" >&2
        return 1
    }
    local back
    back=$(echo 'Attack at dawn' | "$program" -k 'key phrase' | "$program" -d -k 'key phrase')
    [[ "$back" == "ATTAC KATDA WNXXX" ]] || { echo "$program round trip gave: $back" >&2; return 1; }
}

check_installed_page() {
    local page=$1 version=$2
    command -v man > /dev/null || { echo "man not found: $page not rendered"; return 0; }
    local rendered
    rendered=$(MANPAGER=cat PAGER=cat MANWIDTH=80 man -l "$page")
    grep -q '^ *quorvel - encrypt or decrypt text' <<< "$rendered" || {
        echo "man -l $page does not render the page's NAME line" >&2
        return 1
    }
    grep -q "^quorvel $version  " <<< "$rendered" || {
        echo "man -l $page: the footer does not name quorvel $version" >&2
        return 1
    }
}

# The changelog must be gzip -9n (no name, no time stamp), the copyright
# file in Debian's machine-readable form.
check_installed_documents() {
    local docdir=$1
    gzip -t "$docdir/changelog.gz" || return 1
    if [[ "$(od -An -tx1 -j3 -N6 "$docdir/changelog.gz" | tr -d ' ')" != 000000000002 ]]; then
        echo "$docdir/changelog.gz keeps a name or a time stamp, or is not gzip -9" >&2
        return 1
    fi
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
        "$docdir/copyright" || { echo "$docdir/copyright is not in DEP-5 form" >&2; return 1; }
    grep -q '^License: Expat$' "$docdir/copyright" || {
        echo "$docdir/copyright names no Expat (MIT) licence" >&2
        return 1
    }
}

# install_dirs [BUILD_DIR]: sets bindir, datadir, mandir and docdir to where
#   the install puts each part, relative to the prefix, and prefix to the
#   configured prefix: as the build tree BUILD_DIR installs (its
#   install-dirs.txt, written from GNUInstallDirs), or without one as
#   GNUInstallDirs does by default under /usr, which is how the package
#   preset installs.
install_dirs() {
    # shellcheck disable=SC2034 # prefix is for the scripts that source this
    prefix=/usr bindir=bin datadir=share mandir=share/man docdir=share/doc/quorvel
    (($# == 0)) && return 0
    local key value
    [[ -r "$1/install-dirs.txt" ]] || { echo "no $1/install-dirs.txt (configure $1)" >&2; return 1; }
    while IFS='=' read -r key value; do
        case $key in
        prefix | bindir | datadir | mandir | docdir) printf -v "$key" %s "$value" ;;
        *) echo "$1/install-dirs.txt: unknown line '$key=$value'" >&2; return 1 ;;
        esac
    done < "$1/install-dirs.txt"
}

# check_modes ROOT: check_listed_modes on the tree below ROOT, whatever its
# owners.
check_modes() {
    local root=$1
    check_listed_modes "$root" "$(find "$root" -mindepth 1 \( -type d -printf '%M %U/%G ./%P/\n' \
        -o -printf '%M %U/%G ./%P\n' \))"
}

# check_listed_modes NAME LISTING [OWNER [PROGRAMS]]: the modes Debian wants
#   whatever the umask the tree was made with, for the lines of `tar -tv',
#   `dpkg-deb -c' or check_modes (mode, owner, ..., name; a directory's
#   name ends in "/"): directories and programs 0755, every other file 0644.
#   The programs are the files in a bin/ directory, or the names listed in
#   PROGRAMS, separated by blanks. With OWNER, every entry must be owned by
#   OWNER (user/group).
check_listed_modes() {
    local name=$1 listing=$2 owner=${3:-} programs=${4:-} wrong
    wrong=$(awk -v owner="$owner" -v programs="$programs" '
        BEGIN { n = split(programs, list, " "); for (i = 1; i <= n; i++) program[list[i]] = 1 }
        {
            if ($NF ~ /\/$/) want = "drwxr-xr-x"
            else if (n > 0 ? ($NF in program) : ($NF ~ /\/bin\/[^\/]+$/)) want = "-rwxr-xr-x"
            else want = "-rw-r--r--"
            if ($1 != want || (owner != "" && $2 != owner)) print $1, $2, $NF
        }' <<< "$listing")
    report_wrong_modes "$name" "$wrong"
}

report_wrong_modes() {
    local name=$1 wrong=$2
    [[ -z "$wrong" ]] && return 0
    echo "wrong modes or owners in $name:" >&2
    indent <<< "$wrong" >&2
    return 1
}

# Indents a listing for the log.
indent() {
    sed 's/^/    /'
}
