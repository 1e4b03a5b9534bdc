#!/usr/bin/env bash
# Fails unless bash, with bash-completion and the completion file loaded, has
# a completion for quorvel that offers exactly the long options of
# `quorvel --help' (those that take an argument with their "="), completes
# "--ver" to "--version" and a file operand to a file name, and unless
# bash-completion finds the file by the command's name, as it does where the
# file is installed.
#
# usage: check-completion.sh COMPLETION_FILE QUORVEL
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 COMPLETION_FILE QUORVEL" >&2
    exit 2
fi
completion=$(realpath "$1")
quorvel=$(realpath "$2")
framework=/usr/share/bash-completion/bash_completion
[[ -r $framework ]] || { echo "$framework not found (package bash-completion): skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# _longopt runs the command by the name on the command line.
mkdir "$work/bin" "$work/files" "$work/user" "$work/user/completions"
ln -s "$quorvel" "$work/bin/quorvel"
cp "$completion" "$work/user/completions/quorvel"
touch "$work/files/letter.txt"

# Prints the completions bash offers for the words given, the last one being
# completed, one per line and sorted.
# shellcheck disable=SC2016 # expanded by the inner bash
complete_words='
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local spec function
    spec=$(complete -p quorvel) || return 1
    function=${spec#complete -F }
    function=${function%% *}
    "$function" quorvel "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}" 2> /dev/null || true
    printf "%s\n" "${COMPREPLY[@]}" | sort
}'

in_bash() {
    (cd "$work/files" && PATH="$work/bin:$PATH" BASH_COMPLETION_USER_DIR="$work/user" \
        bash --norc --noprofile -c "source '$framework'; $complete_words; $1")
}

status=0
fail() {
    echo "$*" >&2
    status=1
}

spec=$(in_bash "source '$completion'; complete -p quorvel") || spec=
[[ $spec == 'complete -F _longopt quorvel' ]] ||
    fail "after sourcing $completion, complete -p quorvel says: '$spec'"

expected=$("$quorvel" --help | grep -oE -- '--[a-z]+=?' | sort -u)
[[ $expected == *--version* && $expected == *--blocks=* ]] ||
    fail "quorvel --help names no --version or --blocks=: '$expected'"
offered=$(in_bash "source '$completion'; complete_words quorvel --")
diff -u <(echo "$expected") <(echo "$offered") --label 'quorvel --help' --label 'quorvel --<TAB>' ||
    fail "completing 'quorvel --' does not offer the long options of the help"

offered=$(in_bash "source '$completion'; complete_words quorvel -k x --ver")
[[ $offered == --version ]] || fail "completing 'quorvel -k x --ver' offers: '$offered'"
offered=$(in_bash "source '$completion'; complete_words quorvel -d let")
[[ $offered == letter.txt ]] || fail "completing 'quorvel -d let' offers: '$offered'"

# Where it is installed, bash-completion loads the file on first use.
spec=$(in_bash "__load_completion quorvel && complete -p quorvel") || spec=
[[ $spec == 'complete -F _longopt quorvel' ]] ||
    fail "bash-completion does not load $completion by the name quorvel: '$spec'"

if ((status == 0)); then
    echo "bash completes quorvel's options: $(paste -sd ' ' <<< "$expected")"
fi
exit "$status"
