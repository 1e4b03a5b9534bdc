#!/usr/bin/env bash
# check-man-examples.sh fed a stand-in program and a page of its own, whose
# EXAMPLES are right or hold one fault:
#   good                   a shown block (commands after "$ ", their output
#                          below them, the stand-in's among them), a plain
#                          block whose pipeline goes on in a second line,
#                          and a variable set in one plain block and read
#                          in the next: must pass;
#   wrong_output           a shown command's output is not the one shown;
#   failing_shown_command  a shown command fails, printing what is shown;
#   failing_plain_command  a plain block's command fails;
#   failing_first_stage    a plain block's pipeline fails in its first line;
#   no_examples            EXAMPLES holds text but no example block.
# Each case but good must fail, saying why.
#
# usage: check-man-examples-test.sh CASE   (exits 77, skipped, without groff)
# shellcheck disable=SC2016 # the page's commands expand when the check runs them
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in for the program: the check must put it first on PATH.
printf '#!/bin/sh\necho "stand-in $*"\n' > "$work/quorvel"
chmod 0755 "$work/quorvel"

shown_output='stand-in -d x'
shown_command='quorvel \-d x'
plain_first='word=stand\-in; printf \(aq%s\en\(aq a b |'
plain_second='    cat > lines'
plain_next='test "$word" = stand\-in && test "$(wc \-l < lines)" = 2'
example_blocks=true wrong=
case $case_name in
good) ;;
wrong_output)
    shown_output='stand-in -d y'
    wrong='printed'
    ;;
failing_shown_command)
    shown_command='quorvel \-d x; false'
    wrong='failed: quorvel -d x; false'
    ;;
failing_plain_command)
    plain_next='test "$word" = other'
    wrong='failed: test "$word" = other'
    ;;
failing_first_stage)
    plain_first='word=stand\-in; false |'
    wrong='failed: word=stand-in; false |'
    ;;
no_examples)
    example_blocks=false
    wrong='no example blocks in EXAMPLES'
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

{
    echo '.TH QUORVEL 1 2024-01-01 "quorvel 0.0" "User Commands"'
    printf '.SH NAME\nquorvel \\- a stand-in\n.SH EXAMPLES\nText before the examples.\n'
    if $example_blocks; then
        printf '.PP\n.RS\n.EX\n$ \\fB%s\\fP\n%s\n.EE\n.RE\n' "$shown_command" "$shown_output"
        printf '.PP\n.RS\n.EX\n%s\n%s\n.EE\n.RE\n' "$plain_first" "$plain_second"
        printf '.PP\n.RS\n.EX\n%s\n.EE\n.RE\n' "$plain_next"
    fi
    printf '.SH SEE ALSO\nNothing.\n'
} > "$work/quorvel.1"

judge_check "$case_name" "$wrong" "$work" "$here/../check-man-examples.sh" "$work/quorvel" \
    "$work/quorvel.1"
