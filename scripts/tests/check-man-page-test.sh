#!/usr/bin/env bash
# check-man-page.sh fed a page of its own, with every section a reader
# expects, as it is or with one fault:
#   good             must pass;
#   groff_warning    a request groff does not know: must fail, showing
#                    groff's warning;
#   missing_section  no EXAMPLES: must fail, naming it;
#   section_in_text  EXAMPLES only as a word of a paragraph: must fail so.
#
# usage: check-man-page-test.sh CASE   (exits 77, skipped, without groff or man)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES NOTES BUGS EXAMPLES
    DIAGNOSTICS SECURITY "REPORTING BUGS" COPYRIGHT "SEE ALSO")
extra=() wrong=
case $case_name in
good) ;;
groff_warning)
    extra=(.unknownrequest)
    wrong="macro 'unknownrequest' not defined"
    ;;
missing_section)
    sections=("${sections[@]/EXAMPLES/}")
    wrong="no section EXAMPLES"
    ;;
section_in_text)
    sections=("${sections[@]/EXAMPLES/}")
    extra=(EXAMPLES)
    wrong="no section EXAMPLES"
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
{
    echo '.TH QUORVEL 1 2024-01-01 "quorvel 0.0" "User Commands"'
    for section in "${sections[@]}"; do
        [[ -z $section ]] || printf '.SH "%s"\nText of %s.\n' "$section" "$section"
    done
    ((${#extra[@]} == 0)) || printf '%s\n' "${extra[@]}"
} > "$work/quorvel.1"

judge_check "$case_name" "$wrong" "$work" "$here/../check-man-page.sh" "$work/quorvel.1"
