#!/usr/bin/env bash
# Fails unless the Build-Depends field that PACKAGING.md gives a Debian
# source package names exactly what scripts/packages.txt says a package
# build needs: every package of its `build' section, and every package of its
# `test' section marked <!nocheck>, so that a clean build environment runs
# every test instead of skipping those whose tool it lacks. Left out, as
# lintian wants them left out, are the packages every Debian build has
# already (build-essential and what it pulls in, the essential gzip);
# debhelper-compat, the recipe's own, is the one name that packages.txt
# need not list. The `package' section (git for the source tarball) is for
# the project's own package workflow, which a distribution's build does not
# run.
#
# The field is the first line of PACKAGING.md that starts, indented, with
# "Build-Depends:", and the lines after it that are indented further.
#
# usage: check-build-depends.sh [PACKAGING.md PACKAGES.txt]
#        (without arguments, the source tree's own)
set -euo pipefail

if (($# == 0)); then
    here=$(cd "$(dirname "$0")" && pwd)
    set -- "$here/../PACKAGING.md" "$here/packages.txt"
fi
if (($# != 2)); then
    echo "usage: $0 [PACKAGING.md PACKAGES.txt]" >&2
    exit 2
fi
packaging=$1
packages=$2
always_there=" build-essential g++ dpkg-dev gzip "
recipe_only=" debhelper-compat "

# field FILE: the Build-Depends field's entries, one a line, as written.
field() {
    awk '
        found && /^ +[^ ]/ && match($0, /^ */) && RLENGTH > indent { print; next }
        found { exit }
        /^ +Build-Depends:/ { found = 1; match($0, /^ */); indent = RLENGTH; sub(/^ *Build-Depends:/, ""); print }
    ' "$1" | tr ',' '\n' | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d'
}

# section NAME FILE: the packages of one section of packages.txt.
section() {
    sed -n "/^## $1\$/,/^## /{/^#/!p}" "$2" | sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d'
}

entries=$(field "$packaging")
if [[ -z "$entries" ]]; then
    echo "$packaging: no Build-Depends field" >&2
    exit 1
fi
build=$(section build "$packages")
test=$(section test "$packages")
[[ -n "$build" && -n "$test" ]] || { echo "$packages: no build or no test section" >&2; exit 1; }

# What the field must hold: NAME and whether it is marked <!nocheck>.
expected=$( {
    while read -r name; do
        [[ $always_there == *" $name "* ]] || echo "$name build"
    done <<< "$build"
    while read -r name; do
        [[ $always_there == *" $name "* ]] || echo "$name test"
    done <<< "$test"
} | sort -u)
# What it holds: an entry is a name, maybe a version in parentheses, an
# architecture list in brackets and build profiles in angle brackets.
actual=$(while read -r entry; do
    name=${entry%%[ (<[]*}
    [[ $recipe_only == *" $name "* ]] && continue
    if [[ $entry == *'<!nocheck>'* ]]; then echo "$name test"; else echo "$name build"; fi
done <<< "$entries" | sort -u)

if ! diff -u <(echo "$expected") <(echo "$actual") \
    --label "packages.txt (NAME build, or NAME test for <!nocheck>)" \
    --label "$(basename "$packaging")'s Build-Depends"; then
    echo "$packaging's Build-Depends and $packages's build and test sections differ" >&2
    exit 1
fi
echo "$(basename "$packaging")'s Build-Depends: $(wc -l <<< "$actual") packages, as packages.txt's build and test sections"
