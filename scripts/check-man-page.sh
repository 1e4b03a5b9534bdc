#!/usr/bin/env bash
# Fails unless groff formats the manual page without a single warning and
# man(1) renders it with every section a reader expects.
#
# usage: check-man-page.sh MANPAGE   (the page the build writes, BUILD_DIR/doc/quorvel.1)
set -euo pipefail

if (($# != 1)); then
    echo "usage: $0 MANPAGE" >&2
    exit 2
fi
manpage=$1
for tool in groff man; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done

status=0
complaints=$(groff -man -ww -z "$manpage" 2>&1) || status=1
if [[ -n "$complaints" ]]; then
    printf 'groff -man -ww -z %s:\n%s\n' "$manpage" "$complaints" >&2
    status=1
fi

rendered=$(MANPAGER=cat PAGER=cat MANWIDTH=80 man -l "$manpage") || {
    echo "man -l $manpage failed" >&2
    exit 1
}
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES NOTES BUGS \
    EXAMPLES DIAGNOSTICS SECURITY "REPORTING BUGS" COPYRIGHT "SEE ALSO"; do
    if ! grep -qx "$section" <<< "$rendered"; then
        echo "man -l $manpage: no section $section" >&2
        status=1
    fi
done
if ((status == 0)); then
    echo "$manpage: groff is silent; man renders $(wc -l <<< "$rendered") lines"
fi
exit "$status"
