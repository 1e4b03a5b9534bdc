# shellcheck shell=bash
# Checks shared by the install and the package tests: what an installed
# quorvel tree must hold, and that what it holds works. Sourced, not run.

# check_installed_tree ROOT BINDIR MANDIR DOCDIR FILE_LIST
#   ROOT is where the tree lies, the directories are relative to it, and
#   FILE_LIST holds every regular file of the tree, one per line, relative to
#   ROOT. The manual page may be shipped compressed or not.
#   Callers test the result, which switches set -e off in here, so every
#   step returns on failure by itself.
check_installed_tree() {
    local root=$1 bindir=$2 mandir=$3 docdir=$4 files=$5
    local page
    page=$(grep -xE "$mandir/man1/quorvel\.1(\.gz)?" <<< "$files") || {
        echo "no $mandir/man1/quorvel.1[.gz] among:" >&2
        printf '%s\n' "$files" >&2
        return 1
    }
    local expected
    expected=$(printf '%s\n' "$bindir/quorvel" "$page" "$docdir/README.md" | sort)
    if ! diff -u <(echo "$expected") <(sort <<< "$files") --label expected --label installed; then
        echo "the installed files differ from the expected ones" >&2
        return 1
    fi
    check_installed_program "$root/$bindir/quorvel" || return 1
    check_installed_page "$root/$page" || return 1
}

check_installed_program() {
    local program=$1
    [[ -x "$program" ]] || { echo "$program is not executable" >&2; return 1; }
    local version
    version=$("$program" --version)
    [[ "$version" == "quorvel 0.2" ]] || { echo "$program --version: $version" >&2; return 1; }
    local back
    back=$(echo 'Attack at dawn' | "$program" -k 'key phrase' | "$program" -d -k 'key phrase')
    [[ "$back" == "ATTAC KATDA WNXXX" ]] || { echo "$program round trip gave: $back" >&2; return 1; }
}

check_installed_page() {
    local page=$1
    command -v man > /dev/null || { echo "man not found: $page not rendered"; return 0; }
    local rendered
    rendered=$(MANPAGER=cat PAGER=cat MANWIDTH=80 man -l "$page")
    grep -q '^ *quorvel - encrypt or decrypt text' <<< "$rendered" || {
        echo "man -l $page does not render the page's NAME line" >&2
        return 1
    }
}

# Indents a listing for the log.
indent() {
    sed 's/^/    /'
}
