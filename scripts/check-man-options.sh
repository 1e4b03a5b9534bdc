#!/usr/bin/env bash
# Fails unless the manual page and `quorvel --help' list the same options,
# in the same order, with the same argument names and the same defaults, and
# unless the page's footer names the version that `quorvel --version' prints.
#
# usage: check-man-options.sh QUORVEL MANPAGE
#        (MANPAGE: the page the build writes, BUILD_DIR/doc/quorvel.1)
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 QUORVEL MANPAGE" >&2
    exit 2
fi
quorvel=$1
manpage=$2
command -v groff > /dev/null || { echo "groff not found: skipped"; exit 77; }

# Each entry becomes "TAG|DEFAULT": the option as written in its heading
# ("-b, --blocks=NUMBER") and the number of a "(default N)" in its text.
entry_with_default='
function emit() {
    if (tag == "") return
    d = ""
    if (match(text, /\(default [0-9]+\)/)) d = substr(text, RSTART + 9, RLENGTH - 10)
    print tag "|" d
    tag = ""
}'

# Help entries start with two blanks and a dash; the description follows
# after a run of blanks and goes on in more deeply indented lines.
help_options() {
    "$quorvel" --help | awk "$entry_with_default"'
        /^  -/ {
            emit()
            line = substr($0, 3)
            split(line, parts, /   */)
            tag = parts[1]
            text = substr(line, length(tag) + 1)
            next
        }
        /^    / && tag != "" { text = text " " $0; next }
        { emit() }
        END { emit() }'
}

# Rendered with a paragraph indent of one column, every option heading of the
# OPTIONS section stands on a line of its own, one column in, and its text
# follows further in; a plain paragraph that starts with an option name
# keeps the heading's indent on its next line and is thus not taken for one.
man_options() {
    groff -man -Tascii -P-cbou -rIN=1n -rHY=0 -rLL=200n "$manpage" 2> /dev/null | awk "$entry_with_default"'
        function indent(s) { match(s, /^ */); return RLENGTH }
        /^[A-Z]/ { emit(); in_options = ($0 == "OPTIONS"); prev = ""; next }
        !in_options { next }
        /^ *$/ { next }
        {
            if (indent($0) > 1 && indent(prev) == 1 && prev ~ /^ -/) {
                emit()
                tag = substr(prev, 2)
                text = ""
            }
            if (indent($0) > 1 && tag != "") text = text " " $0
            else if (indent($0) == 1) emit()
            prev = $0
        }
        END { emit() }'
}

# The footer's left field is the page's source: the name and the version.
man_version() {
    groff -man -Tascii -P-cbou "$manpage" 2> /dev/null | awk 'NF { last = $0 } END { print last }' |
        sed -e 's/^ *//' -e 's/   .*//'
}

status=0
if ! diff -u <(help_options) <(man_options) --label 'quorvel --help' --label "$manpage"; then
    echo "the options of the manual page and of the help text differ" >&2
    status=1
fi
if [[ -z "$(help_options)" ]]; then
    echo "no options found in the help text" >&2
    status=1
fi
program_version=$("$quorvel" --version)
page_version=$(man_version)
if [[ "$program_version" != "$page_version" ]]; then
    echo "version: program says '$program_version', manual page says '$page_version'" >&2
    status=1
fi
if ((status == 0)); then
    echo "options agree:"
    help_options | sed 's/^/    /'
    echo "version agrees: $program_version"
fi
exit "$status"
