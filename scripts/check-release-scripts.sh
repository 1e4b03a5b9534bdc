#!/usr/bin/env bash
# The release scripts where a mistake would pass unseen, on a scratch clone
# that holds these scripts, so that it runs in a clone and in an unpacked
# source tarball alike. Fails unless:
# - checksums.sh fails, writing no SHA256SUMS, when dist.sh fails for any
#   reason but "not a clone" (here a directory in the way of its output);
# - dist.sh writes the commit's time into the tarball as SOURCE_DATE_EPOCH,
#   and commit-time.sh prints it: the committer's time, which the scratch
#   commit has other than its author's, as a rebased or amended commit has;
# - both take the clone reached through a symbolic link for the clone;
# - in that tarball unpacked inside another git clone (a distribution's
#   packaging repository), dist.sh exits 3 with its one line instead of
#   archiving the other clone, checksums.sh then covers the two packages,
#   and commit-time.sh prints the tarball's time, not the other clone's;
# - commit-time.sh, where there is neither clone nor tarball, prints nothing
#   and exits 1.
# With EPOCH, one SOURCE_DATE_EPOCH of the table below instead: in a
# tarball's file of that name, commit-time.sh must print a time and nothing
# else, or print nothing, exit 1 and say why; given to CPack in the
# configured and built BUILD_DIR, one that is no time must make it refuse
# to make a package. BUILD_DIR is required, so that a test run without it
# fails rather than leave CPack out.
#
# usage: check-release-scripts.sh BUILD_DIR [EPOCH]   (exits 77, skipped, without git)
set -euo pipefail

(($# == 1 || $# == 2)) || { echo "usage: $0 BUILD_DIR [EPOCH]" >&2; exit 2; }
build_dir=$1
[[ -f "$build_dir/CPackConfig.cmake" ]] ||
    { echo "check-release-scripts: $build_dir is no configured build tree (no CPackConfig.cmake)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=9.9
system=Linux-test
status=0
fail() {
    echo "$*" >&2
    status=1
}

# The table: EPOCH, the file's bytes (as dist.sh writes a time, with a
# newline), and whether it is a time. A time is a count of seconds that a
# 64-bit time_t holds, in decimal digits only.
if (($# == 2)); then
    declare -A file=(
        [zero]=$'0\n' [leading_zeros]=$'0012\n' [largest]=$'9223372036854775807\n'
        [past_2_63]=$'9223372036854775808\n' [far_past_2_63]=$'99999999999999999999\n'
        [letter_after]=$'12x\n' [blank]=$'\n' [empty_file]='' [leading_space]=$' 12\n'
        [fraction]=$'12.5\n' [negative]=$'-5\n' [two_lines]=$'12\n34\n' [exponent]=$'1e9\n'
        [hex]=$'0x10\n')
    epoch=$2
    [[ -n "${file[$epoch]+set}" ]] || { echo "usage: $0 BUILD_DIR [EPOCH]: no such EPOCH '$epoch'" >&2; exit 2; }
    value=${file[$epoch]%$'\n'}
    is_time=false
    case $epoch in zero | leading_zeros | largest) is_time=true ;; esac
    mkdir "$work/tarball"
    printf '%s' "${file[$epoch]}" > "$work/tarball/SOURCE_DATE_EPOCH"
    printed_status=0
    printed=$(GIT_CEILING_DIRECTORIES=$work "$here/commit-time.sh" "$work/tarball" 2> "$work/err") ||
        printed_status=$?
    if $is_time; then
        if ((printed_status != 0)) || [[ "$printed" != "$value" ]]; then
            fail "commit-time.sh on SOURCE_DATE_EPOCH '$value' exited $printed_status, printing" \
                "'$printed': $(cat "$work/err")"
        fi
    elif ((printed_status == 0)) || [[ -n "$printed" ]]; then
        fail "commit-time.sh took SOURCE_DATE_EPOCH '$value' for a time: printed '$printed'"
    elif ! grep -q "SOURCE_DATE_EPOCH holds no time" "$work/err"; then
        fail "commit-time.sh on SOURCE_DATE_EPOCH '$value' failed without saying why: $(cat "$work/err")"
    fi
    # And CPack's own check (cmake/CPackProject.cmake).
    if ! $is_time; then
        if SOURCE_DATE_EPOCH=$value cpack --config "$build_dir/CPackConfig.cmake" -G TGZ \
            -B "$work/cpack" > "$work/cpack.log" 2>&1; then
            fail "cpack made a package with SOURCE_DATE_EPOCH='$value'"
        elif ! grep -qF "SOURCE_DATE_EPOCH is set but holds no time: '$value'" "$work/cpack.log"; then
            fail "cpack with SOURCE_DATE_EPOCH='$value' failed without saying why:" \
                "$(cat "$work/cpack.log")"
        fi
    fi
    ((status == 0)) && echo "$epoch: commit-time.sh and cpack take SOURCE_DATE_EPOCH '$value' for what it is"
    exit "$status"
fi
command -v git > /dev/null || { echo "git not found: skipped"; exit 77; }

# commit DIR TIME [AUTHOR_TIME]: commits what DIR holds, at TIME, written
# at AUTHOR_TIME (by default TIME), whatever git's settings.
commit() {
    git -C "$1" add -A
    GIT_COMMITTER_DATE="@$2 +0000" GIT_AUTHOR_DATE="@${3:-$2} +0000" git -C "$1" \
        -c user.name=check -c user.email=check@example.org -c commit.gpgsign=false \
        commit -q -m scratch
}

# packages DIR: stand-ins for the two packages, all checksums.sh asks for.
packages() {
    mkdir -p "$1"
    echo deb > "$1/quorvel_${version}_test.deb"
    echo tgz > "$1/quorvel-$version-$system.tar.gz"
}

clone=$work/clone
mkdir -p "$clone/scripts"
cp "$here"/*.sh "$clone/scripts/"
git init -q "$clone"
commit "$clone" 1600000000 1500000000

packages "$work/blocked"
mkdir "$work/blocked/quorvel-$version.tar.gz.tmp"
if "$here/checksums.sh" "$clone" "$work/blocked" "$version" "$system" 2> "$work/blocked.err"; then
    fail "checksums.sh exited 0 although dist.sh could not write its tarball"
fi
[[ ! -e "$work/blocked/SHA256SUMS" ]] ||
    fail "checksums.sh wrote SHA256SUMS although dist.sh failed: $(cat "$work/blocked/SHA256SUMS")"

# stamp_of DIR: the time in the file SOURCE_DATE_EPOCH of the source tarball
# that dist.sh wrote to DIR.
stamp_of() {
    tar -xzOf "$1/quorvel-$version.tar.gz" "quorvel-$version/SOURCE_DATE_EPOCH" ||
        echo "(no such file)"
}

"$here/dist.sh" "$clone" "$work" "$version" > /dev/null
stamped=$(stamp_of "$work")
[[ "$stamped" == 1600000000 ]] ||
    fail "the tarball's SOURCE_DATE_EPOCH holds '$stamped', not the commit's time 1600000000"
clone_time=$("$here/commit-time.sh" "$clone") || clone_time="(failed)"
[[ "$clone_time" == 1600000000 ]] ||
    fail "commit-time.sh in the clone printed $clone_time, not the commit's time 1600000000"

# The clone through a symbolic link, named as an argument and as the path
# of the script run.
ln -s "$clone" "$work/link"
mkdir "$work/link-out"
# expect_link_time COMMAND...: COMMAND prints the commit's time.
expect_link_time() {
    local time
    time=$("$@" 2> "$work/link.err") || time="(failed: $(cat "$work/link.err"))"
    [[ "$time" == 1600000000 ]] ||
        fail "$*, the clone through a symbolic link, printed $time, not 1600000000"
}
expect_link_time "$here/commit-time.sh" "$work/link"
expect_link_time "$work/link/scripts/commit-time.sh"
if "$here/dist.sh" "$work/link" "$work/link-out" "$version" > /dev/null 2> "$work/link.err"; then
    stamped=$(stamp_of "$work/link-out")
    [[ "$stamped" == 1600000000 ]] ||
        fail "dist.sh through a symbolic link stamped '$stamped', not 1600000000"
else
    fail "dist.sh failed on the clone through a symbolic link: $(cat "$work/link.err")"
fi

outer=$work/packaging
mkdir "$outer"
echo packaging > "$outer/control"
git init -q "$outer"
commit "$outer" 1700000000
tar -xzf "$work/quorvel-$version.tar.gz" -C "$outer"
inner=$outer/quorvel-$version
packages "$work/inner-out"
dist_status=0
"$here/dist.sh" "$inner" "$work/inner-out" "$version" 2> "$work/inner.err" || dist_status=$?
((dist_status == 3)) || fail "dist.sh inside another clone exited $dist_status, not 3"
grep -qx "dist: $inner is not the top of the git clone $outer: .*made from a git clone only" \
    "$work/inner.err" || fail "dist.sh inside another clone said: $(cat "$work/inner.err")"
[[ ! -e "$work/inner-out/quorvel-$version.tar.gz" ]] ||
    fail "dist.sh inside another clone made a tarball of it"
if "$here/checksums.sh" "$inner" "$work/inner-out" "$version" "$system" > /dev/null 2>&1; then
    [[ "$(awk '{ print $2 }' "$work/inner-out/SHA256SUMS" | paste -sd ' ')" == \
        "quorvel_${version}_test.deb quorvel-$version-$system.tar.gz" ]] ||
        fail "SHA256SUMS inside another clone: $(cat "$work/inner-out/SHA256SUMS")"
else
    fail "checksums.sh failed in a tarball unpacked inside another clone"
fi
inner_time=$("$inner/scripts/commit-time.sh") || inner_time="(failed)"
[[ "$inner_time" == 1600000000 ]] ||
    fail "commit-time.sh inside another clone printed $inner_time, not the tarball's 1600000000"

mkdir "$work/neither"
cp "$here/commit-time.sh" "$work/neither/"
if neither=$(GIT_CEILING_DIRECTORIES=$work "$work/neither/commit-time.sh" "$work/neither" 2> /dev/null) ||
    [[ -n "$neither" ]]; then
    fail "commit-time.sh outside a clone and a tarball printed '$neither' and exited 0"
fi

((status == 0)) && echo "checksums.sh fails with dist.sh; dist.sh and commit-time.sh take the committer's time, in a clone through a symbolic link too, and inside another clone keep to the tarball; and commit-time.sh fails outside both"
exit "$status"
