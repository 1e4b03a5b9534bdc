#!/usr/bin/env bash
# check-completion.sh fed a stand-in program, whose --help lists
# --blocks=NUMBER, --help and --version, and a completion file of its own:
#   good            `complete -F _longopt quorvel', as the project's: must pass;
#   other_function  the options completed by another function, which offers
#                   file names only: must fail;
#   no_completion   a file that completes nothing: must fail;
#   options_not_offered  `complete -F _longopt quorvel' after a _longopt of
#                   its own, which offers --help alone: must fail.
#
# usage: check-completion-test.sh CASE   (exits 77, skipped, without bash-completion)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/quorvel" << 'END'
#!/bin/sh
echo "Usage: quorvel [OPTION]... [FILE]"
echo "  -b, --blocks=NUMBER    arrange output in blocks of NUMBER characters"
echo "  --help                 display a usage message and exit"
echo "  --version              display version information and exit"
END
chmod 0755 "$work/quorvel"

expect=fail wrong="complete -p quorvel says"
case $case_name in
good)
    expect=pass
    echo 'complete -F _longopt quorvel' > "$work/completion"
    ;;
other_function)
    echo 'complete -F _filedir quorvel' > "$work/completion"
    ;;
no_completion)
    echo '# nothing' > "$work/completion"
    ;;
options_not_offered)
    printf '%s\n' '_longopt() { COMPREPLY=(--help); }' 'complete -F _longopt quorvel' \
        > "$work/completion"
    wrong="completing 'quorvel --' does not offer the long options of the help"
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
"$here/../check-completion.sh" "$work/completion" "$work/quorvel" > "$work/out" 2> "$work/err" ||
    check_status=$?
((check_status == 77)) && { cat "$work/out"; exit 77; }
status=0
if [[ $expect == pass ]]; then
    ((check_status == 0)) &&
        grep -qx "bash completes quorvel's options: --blocks= --help --version" "$work/out" || status=1
else
    ((check_status == 1)) && grep -qF -- "$wrong" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-completion.sh "$check_status" "$work/out" "$work/err"
