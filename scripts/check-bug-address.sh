#!/usr/bin/env bash
# Fails unless a build configured with -DQUORVEL_BUG_ADDRESS=ADDRESS names
# ADDRESS, as given on its command line, wherever a user or a packager looks
# for it: the last line of `quorvel --help', the manual page's REPORTING
# BUGS section, and the Debian package's Maintainer field. The address is
# the caller's literal, not read back from the build's own settings, so that
# a build that drops the setting shows.
#
# usage: check-bug-address.sh BUILD_DIR DEB ADDRESS
set -euo pipefail

if (($# != 3)); then
    echo "usage: $0 BUILD_DIR DEB ADDRESS" >&2
    exit 2
fi
build_dir=$1 deb=$2 address=$3
status=0

help_line=$("$build_dir/quorvel" --help | tail -n 1)
[[ "$help_line" == "Report bugs to <$address>." ]] ||
    { echo "quorvel --help ends with '$help_line', not the address $address" >&2; status=1; }

page_line=$(sed -n '/^\.SH REPORTING BUGS$/{n;p;}' "$build_dir/doc/quorvel.1")
[[ "$page_line" == "Report bugs to <$address>." ]] ||
    { echo "the manual page's REPORTING BUGS says '$page_line', not the address $address" >&2; status=1; }

maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ "$maintainer" == *"<$address>" ]] ||
    { echo "$(basename "$deb"): Maintainer '$maintainer', not the address $address" >&2; status=1; }

((status == 0)) && echo "--help, the manual page and the package's Maintainer name $address"
exit "$status"
