#!/usr/bin/env bash
# Fails unless shellcheck finds nothing, at any severity, in every shell file
# that git tracks in the tree: the files named *.sh and those whose first
# line starts a shell (#! and sh, bash or dash, directly or through env).
# They are checked in one run, so that a file that another sources, by a
# `source=' directive, is one of its inputs.
#
# usage: check-shell.sh [TREE]   (a git clone; by default this one)
set -euo pipefail

(($# <= 1)) || { echo "usage: $0 [TREE]" >&2; exit 2; }
cd "${1:-$(dirname "$0")/..}"
for tool in git shellcheck; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done

files=()
while IFS= read -r -d '' file; do
    if [[ $file == *.sh ]] ||
        head -n 1 -- "$file" | grep -Eq '^#! *[^ ]*/(env +)?(ba|da)?sh( |$)'; then
        files+=("$file")
    fi
done < <(git ls-files -z)
((${#files[@]} > 0)) || { echo "$(pwd): git tracks no shell file" >&2; exit 1; }
shellcheck -- "${files[@]}"
echo "shellcheck: nothing to say about the ${#files[@]} shell files: ${files[*]}"
