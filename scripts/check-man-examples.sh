#!/usr/bin/env bash
# Runs the manual page's EXAMPLES as a reader would type them, so that none
# of them can drift from what the program does. The page is formatted as
# man(1) shows it; each example is a block of lines indented deeper than the
# text around it. In a block whose lines start with "$ ", each of those is
# a command, and the lines after it, up to the next "$ " line or the end of
# the block, are its standard output, exactly (trailing newlines aside); in
# any other block every line is a command that must exit 0. A line that
# ends with "|" goes on in the next one. The commands run in the page's
# order in one bash session, with pipefail, in a scratch directory, with
# the program's directory first on PATH and one line on standard input: a
# key phrase, for an example that reads one.
#
# usage: check-man-examples.sh QUORVEL MANPAGE
#        (MANPAGE: the page the build writes, BUILD_DIR/doc/quorvel.1)
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 QUORVEL MANPAGE" >&2
    exit 2
fi
quorvel=$(realpath -e -- "$1")
manpage=$2
command -v groff > /dev/null || { echo "groff not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/run"
ln -s "$quorvel" "$work/bin/quorvel"

# The EXAMPLES section as plain text: each block of example lines as
# "BLOCK<TAB>NUMBER<TAB>KIND", KIND `shown' where its commands start with
# "$ " and their output follows, `plain' where every line is a command, then
# its lines with the indentation taken off.
groff -man -Tascii -P -cbou "$manpage" | awk '
    function end_block() {
        if (n) {
            print "BLOCK\t" ++blocks "\t" (shown ? "shown" : "plain")
            for (i = 1; i <= n; i++) print lines[i]
        }
        n = 0; shown = 0
    }
    /^[A-Z][A-Z ]*$/ { end_block(); inside = ($0 == "EXAMPLES"); next }
    !inside { next }
    /^              / {
        lines[++n] = substr($0, 15)
        if (lines[n] ~ /^\$ /) shown = 1
        next
    }
    { end_block() }
    END {
        end_block()
        if (!blocks) { print "no example blocks in EXAMPLES" > "/dev/stderr"; exit 1 }
    }
' > "$work/blocks"

# The session: each command, and where its output is shown, a comparison
# with it; a failure names the block and the command. A command of a
# `shown' block runs in a command substitution, whose variables are gone
# after it; a `plain' block's run in the session itself.
cat > "$work/session.sh" << 'EOF'
set -o pipefail
export PATH="$1:$PATH"
cd "$2"
fail() { printf 'check-man-examples: block %s: %s\n' "$1" "$2" >&2; exit 1; }
# check BLOCK COMMAND EXPECTED
check() {
    local got
    got=$(eval "$2") || fail "$1" "failed: $2"
    [[ $got == "$3" ]] || fail "$1" "$2 printed"$'\n'"$got"$'\n'"instead of"$'\n'"$3"
}
EOF
block='' kind='' command='' expected='' continued=false
emit() {
    if [[ -n $command && $kind == shown ]]; then
        printf 'check %s %q %q\n' "$block" "$command" "$expected"
    elif [[ -n $command ]]; then
        printf 'eval %q || fail %s %q\n' "$command" "$block" "failed: $command"
    fi
    command='' expected=''
}
while IFS= read -r line; do
    if [[ $line == BLOCK$'\t'* ]]; then
        emit
        IFS=$'\t' read -r _ block kind <<< "$line"
        continued=false
        continue
    fi
    if $continued; then
        command+=$'\n'$line
    elif [[ $kind == plain ]]; then
        emit
        command=$line
    elif [[ $line == '$ '* ]]; then
        emit
        command=${line#'$ '}
    else
        expected+=${expected:+$'\n'}$line
        continue
    fi
    continued=false
    [[ $line == *'|' ]] && continued=true
done < "$work/blocks" >> "$work/session.sh"
emit >> "$work/session.sh"

if ! bash "$work/session.sh" "$work/bin" "$work/run" <<< 'correct horse battery staple' \
    > "$work/out" 2> "$work/err"; then
    cat "$work/err" >&2
    echo "check-man-examples: $manpage: an example does not do what the page shows" >&2
    exit 1
fi
echo "$manpage: every example ran as shown ($(grep -c '^BLOCK' "$work/blocks") blocks)"
