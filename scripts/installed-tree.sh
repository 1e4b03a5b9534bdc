# shellcheck shell=bash
# Checks shared by the install and the package tests: what an installed
# quorvel tree must hold, and that what it holds works. Sourced, not run.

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

# check_modes ROOT: directories 0755, the program 0755 and every other file
# 0644, as Debian wants them whatever the umask the tree was made with.
check_modes() {
    local root=$1 wrong
    wrong=$(find "$root" -mindepth 1 \( -type d ! -perm 0755 -o -type f -path '*/bin/*' ! -perm 0755 \
        -o -type f ! -path '*/bin/*' ! -perm 0644 \) -printf '%m %P\n')
    report_wrong_modes "$root" "$wrong"
}

# check_listed_modes NAME LISTING [OWNER]: the same for an archive, from the
# lines of `tar -tv' or `dpkg-deb -c'; with OWNER, every entry must be
# owned by OWNER (user/group).
check_listed_modes() {
    local name=$1 listing=$2 owner=${3:-} wrong
    wrong=$(awk -v owner="$owner" '{
        want = $NF ~ /\/$/ ? "drwxr-xr-x" : $NF ~ /\/bin\/[^\/]+$/ ? "-rwxr-xr-x" : "-rw-r--r--"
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
