#!/usr/bin/env bash
# check-man-options.sh fed a stand-in program, whose --help lists -b,
# --blocks=NUMBER (default 5) and --help and whose --version prints
# "quorvel 1.0", and a page of its own, as they agree or with one fault:
#   good              must pass;
#   option_not_paged  the page lacks --help: must fail, showing it;
#   other_argument    the page names -b's argument COUNT: must fail so;
#   other_default     the page gives -b the default 6: must fail so;
#   other_order       the page lists --help first: must fail so;
#   paragraph_option  the page names --blocks at the start of a plain
#                     paragraph of OPTIONS, which is no option's entry:
#                     must pass;
#   other_version     the page's footer names quorvel 1.1: must fail so.
#
# usage: check-man-options-test.sh CASE   (exits 77, skipped, without groff)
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
if [ "$1" = --version ]; then echo "quorvel 1.0"; exit 0; fi
echo "Usage: quorvel [OPTION]... [FILE]"
echo
echo "  -b, --blocks=NUMBER    arrange output in blocks of NUMBER characters"
echo "                           (default 5)"
echo "  --help                 display a usage message and exit"
echo
echo "Report bugs to <bugs@example.org>."
END
chmod 0755 "$work/quorvel"

blocks='.BR \-b ", " \-\-blocks =\fINUMBER\fR'
blocks_text='Blocks of NUMBER letters (default 5).'
help=('.B \-\-help' 'Print the help.')
version='quorvel 1.0' paragraph='' expect=fail wrong=''
case $case_name in
good) expect=pass ;;
option_not_paged) help=() wrong='---help|' ;;
other_argument) blocks='.BR \-b ", " \-\-blocks =\fICOUNT\fR' wrong='+-b, --blocks=COUNT|5' ;;
other_default) blocks_text='Blocks of NUMBER letters (default 6).' wrong='+-b, --blocks=NUMBER|6' ;;
other_order) wrong='+-b, --blocks=NUMBER|5' ;;
paragraph_option)
    expect=pass
    # Longer than a line of the check's rendering (200 columns), so that it
    # has a second line.
    paragraph=".B \\-\\-blocks
$(printf 'and its argument may be abbreviated, as every option may be, %.0s' 1 2 3 4)"
    ;;
other_version)
    version='quorvel 1.1'
    wrong="version: program says 'quorvel 1.0', manual page says 'quorvel 1.1'"
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
entries=(.TP "$blocks" "$blocks_text")
((${#help[@]} == 0)) || entries+=(.TP "${help[@]}")
[[ $case_name != other_order ]] || entries=(.TP "${help[@]}" .TP "$blocks" "$blocks_text")
{
    echo ".TH QUORVEL 1 2024-01-01 \"$version\" \"User Commands\""
    printf '%s\n' .SH\ NAME 'quorvel \- a stand-in' .SH\ OPTIONS 'Options come in any order.'
    [[ -z $paragraph ]] || printf '.PP\n%s\n' "$paragraph"
    printf '%s\n' "${entries[@]}" '.SH "EXIT STATUS"' 'Zero.'
} > "$work/quorvel.1"

check_status=0
"$here/../check-man-options.sh" "$work/quorvel" "$work/quorvel.1" > "$work/out" 2> "$work/err" ||
    check_status=$?
((check_status == 77)) && { cat "$work/out"; exit 77; }
status=0
if [[ $expect == pass ]]; then
    ((check_status == 0)) && grep -qx 'version agrees: quorvel 1.0' "$work/out" || status=1
else
    # What differs: diff's line (on standard output) or the version's.
    ((check_status == 1)) && grep -qxF -- "$wrong" "$work/out" "$work/err" || status=1
fi
report_case "$status" "$case_name" check-man-options.sh "$check_status" "$work/out" "$work/err"
