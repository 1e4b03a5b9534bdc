#!/usr/bin/env bash
# check-dist.sh run in a scratch clone of its own (a text file, a program,
# and the scripts the check runs, committed at a fixed time), fed the source
# tarball that dist.sh makes of it, as it is or packed again with one fault:
#   good              must pass;
#   extra_file        a file git does not hold;
#   no_epoch_file     no SOURCE_DATE_EPOCH;
#   other_epoch       SOURCE_DATE_EPOCH holding another time;
#   other_bytes       a file's bytes not the commit's;
#   file_mode         the text file 0664;
#   entry_owner       every entry owned by 1000/1000;
#   outside_top       a file outside quorvel-VERSION/;
#   other_time        the text file a second later than the commit;
#   other_compression the same archive compressed by gzip -1, which only
#                     the comparison with another clone's tarball shows.
# Each case but good must fail, saying what is wrong.
#
# usage: check-dist-test.sh CASE   (exits 77, skipped, without git)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
command -v git > /dev/null || { echo "git not found: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022

time=1700000000 version=1.0 top=quorvel-1.0
clone=$work/clone
mkdir -p "$clone/scripts"
cp "$here/../check-dist.sh" "$here/../dist.sh" "$here/../installed-tree.sh" "$clone/scripts/"
echo text > "$clone/text"
printf '#!/bin/sh\necho tool\n' > "$clone/tool"
chmod 0755 "$clone/tool"
export GIT_AUTHOR_NAME=check GIT_AUTHOR_EMAIL=check@example.org GIT_AUTHOR_DATE=@$time
export GIT_COMMITTER_NAME=check GIT_COMMITTER_EMAIL=check@example.org GIT_COMMITTER_DATE=@$time
git init -q "$clone"
git -C "$clone" add -A
git -C "$clone" commit -q -m files
mkdir "$work/build"
"$clone/scripts/dist.sh" "$clone" "$work/build" "$version" > /dev/null
tarball=$work/build/$top.tar.gz

# repack COMMAND...: the tarball unpacked, the command run there, and packed
# again from the list $work/entries (its own order, as the command leaves
# it), owned as $owner says (0/0), compressed as $compress says.
owner=(--owner=0 --group=0) compress=(gzip -9n)
repack() {
    mkdir "$work/tree"
    tar -xzpf "$tarball" -C "$work/tree"
    tar -tzf "$tarball" > "$work/entries"
    (cd "$work/tree" && "$@")
    tar --create --format=ustar --no-recursion "${owner[@]}" --numeric-owner -C "$work/tree" \
        -T "$work/entries" -f - | "${compress[@]}" > "$tarball"
}

wrong=
case $case_name in
good) ;;
extra_file)
    repack sh -c "echo more > $top/more && echo $top/more >> '$work/entries'"
    wrong="the source tarball does not hold exactly the files under version control"
    ;;
no_epoch_file)
    repack sed -i "\|^$top/SOURCE_DATE_EPOCH$|d" "$work/entries"
    wrong="$top/SOURCE_DATE_EPOCH does not hold the commit's time $time"
    ;;
other_epoch)
    repack sh -c "echo $((time + 1)) > $top/SOURCE_DATE_EPOCH && touch -d @$time $top/SOURCE_DATE_EPOCH"
    wrong="$top/SOURCE_DATE_EPOCH does not hold the commit's time $time"
    ;;
other_bytes)
    repack sh -c "echo other > $top/text && touch -d @$time $top/text"
    wrong="text: not the bytes of the commit"
    ;;
file_mode)
    repack chmod 0664 "$top/text"
    wrong="    -rw-rw-r-- 0/0 $top/text"
    ;;
entry_owner)
    owner=(--owner=1000 --group=1000)
    repack true
    wrong="    -rw-r--r-- 1000/1000 $top/text"
    ;;
outside_top)
    repack sh -c "echo more > more && touch -d @$time more && echo more >> '$work/entries'"
    wrong="entries of $top.tar.gz outside $top/:"
    ;;
other_time)
    repack touch -d @$((time + 1)) "$top/text"
    wrong="the entries of $top.tar.gz are not all of the commit's time"
    ;;
other_compression)
    compress=(gzip -1n)
    repack true
    wrong="a clone of the commit gives another $top.tar.gz"
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
"$clone/scripts/check-dist.sh" "$work/build" "$version" > "$work/out" 2> "$work/err" ||
    check_status=$?
status=0
if [[ -z $wrong ]]; then
    ((check_status == 0)) && [[ ! -s $work/err ]] || status=1
else
    ((check_status == 1)) && grep -qF -- "$wrong" "$work/err" || status=1
    # The repacking alone, tar's order and format, is not what fails.
    if [[ $case_name == other_compression ]]; then
        [[ $(wc -l < "$work/err") == 1 ]] || status=1
    fi
fi
report_case "$status" "$case_name" check-dist.sh "$check_status" "$work/out" "$work/err"
