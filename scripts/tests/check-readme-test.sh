#!/usr/bin/env bash
# scripts/check-readme.sh fed a small README of the case's own through
# QUORVEL_README, in the clone and the tarball that it makes of this tree as
# for README.md. Each README but `good' has one fault, and the check must
# fail on it, at its line, saying what failed; `good' uses every kind of
# line and place and must pass, each block run where its marker says. The
# READMEs build nothing, so that each case takes a second or two.
#
# The cases' blocks are a user's, so that they run as root (the check then
# creates its user) and as anyone else alike; the usr_local_* cases are
# root's, install into /usr/local and are skipped for another user: the
# directories their install made must be gone after the uninstall, the
# ones that were there before must stay, and a file left must fail.
#
# usage: check-readme-test.sh CASE   (exits 77, skipped, where it cannot run)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
source_dir=$(cd "$here/../.." && pwd -P)
command -v git > /dev/null || { echo "git not found: skipped"; exit 77; }
top=$(git -C "$source_dir" rev-parse --show-toplevel 2> /dev/null) || top=""
[[ -n "$top" && "$(realpath "$top")" == "$source_dir" ]] ||
    { echo "$source_dir is not a git clone, which check-readme.sh needs: skipped"; exit 77; }

work=$(mktemp -d)
readme=$work/README.md
made=/usr/local/share/check-readme-test-made
kept=/usr/local/share/check-readme-test-kept
remove_after=("$work")
trap 'rm -rf "${remove_after[@]}"' EXIT
status=0
fail() {
    echo "$case_name: $*" >&2
    status=1
}

# root_case: readies /usr/local for a case of root's, or skips it.
root_case() {
    ((EUID == 0)) || { echo "$case_name: runs as root only: skipped"; exit 77; }
    if [[ -e /usr/local/bin/quorvel ]] ||
        dpkg-query -W -f='${Status}' quorvel 2> /dev/null | grep -q 'install ok installed'; then
        echo "$case_name: quorvel is installed here, which check-readme.sh refuses: skipped"
        exit 77
    fi
    if [[ -e $made || -e $kept ]]; then
        echo "$case_name: $made or $kept exists already (left by an earlier run?)" >&2
        exit 1
    fi
    remove_after+=("$made" "$kept")
    mkdir "$kept"
}

# expect_status N; expect_out TEXT; expect_err TEXT: what the check must
# have done, TEXT a part of a line of its standard output or error.
expect_status() {
    ((check_status == $1)) || fail "check-readme.sh exited $check_status, not $1"
}
expect_out() {
    grep -qF -- "$1" "$work/out" || fail "no line with '$1' on standard output"
}
expect_err() {
    grep -qF -- "$1" "$work/err" || fail "no line with '$1' on standard error"
}
# expect_log PLACE-WHO TEXT: a line of that session's output.
expect_log() {
    grep -qxF -- "$2" "$work/logs/$1.log" 2> /dev/null ||
        fail "the $1 session did not print '$2'"
}

# Each case writes its README; its expectations follow the check's run.
case $case_name in
good)
    cat > "$readme" << 'EOF'
A README whose every line holds, in both places.

<!-- run: clone tarball user -->
```sh
export GREETING=hello
cd scripts
```

- An item of a list, its block indented:

  <!-- run: clone tarball user -->
  ```sh
  test "$GREETING" = hello && test "${PWD##*/}" = scripts
  echo one | tr o O | grep -qx One
  if test -d ../.git; then echo "place: clone"; else echo "place: tarball"; fi
  $ printf '%s\n' "$GREETING" two
  hello
  two
  $ true
  $ echo last
  last
  ```
EOF
    ;;
unmarked_block)
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
true
```

```sh
true
```
EOF
    ;;
failing_command)
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
true
sh -c 'exit 3'
echo not reached
```
EOF
    ;;
failing_pipeline_stage)
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
sh -c 'echo "no such option" >&2; exit 2' | cat
```
EOF
    ;;
wrong_output)
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
$ printf '%s\n' one two
one
three
```
EOF
    ;;
failing_output_command)
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
$ echo right; sh -c 'exit 4'
right
```
EOF
    ;;
second_place_fails)
    cat > "$readme" << 'EOF'
<!-- run: clone tarball user -->
```sh
test -d .git
```
EOF
    ;;
home_leftover)
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
mkdir -p ~/.local/share/doc && echo installed > ~/.local/share/doc/notes
```
EOF
    ;;
usr_local_dirs | usr_local_leftover)
    root_case
    # The leftover case's uninstall forgets a file of quorvel's in a
    # directory that was there, and one of another name in one it made.
    uninstall="rm $made/completions/quorvel $made/completions/other $kept/quorvel"
    [[ $case_name == usr_local_leftover ]] && uninstall="rm $made/completions/quorvel"
    cat > "$readme" << EOF
<!-- run: clone root -->
\`\`\`sh
mkdir -p $made/completions && touch $made/completions/quorvel $made/completions/other $kept/quorvel
\`\`\`

<!-- run: clone root -->
\`\`\`sh
$uninstall
\`\`\`
EOF
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
QUORVEL_README=$readme QUORVEL_README_LOGS=$work/logs "$source_dir/scripts/check-readme.sh" \
    > "$work/out" 2> "$work/err" || check_status=$?

case $case_name in
good)
    expect_status 0
    expect_out "$readme:4: ran in the clone as user"
    expect_out "$readme:4: ran in the tarball as user"
    expect_out "$readme:12: ran in the tarball as user"
    expect_out "$readme: every command block ran as typed"
    expect_log clone-user "place: clone"
    expect_log tarball-user "place: tarball"
    ;;
unmarked_block)
    expect_status 1
    expect_err "$readme:6: a fenced block without a <!-- run: ... --> marker before it"
    ;;
failing_command)
    expect_status 1
    expect_err "$readme:4: exit status 3"
    expect_err "$readme:2: failed in the clone as user"
    ;;
failing_pipeline_stage)
    expect_status 1
    expect_err "$readme:3: exit status 2"
    ;;
wrong_output)
    expect_status 1
    expect_err "$readme:3: the output differs:"
    ;;
failing_output_command)
    expect_status 1
    expect_err "$readme:3: exit status 4"
    ;;
second_place_fails)
    expect_status 1
    expect_out "$readme:2: ran in the clone as user"
    expect_err "$readme:3: exit status 1"
    expect_err "$readme:2: failed in the tarball as user"
    ;;
home_leftover)
    expect_status 1
    expect_err "/home/.local/share/doc/notes"
    expect_err "$readme: its uninstall steps left behind /"
    ;;
usr_local_dirs)
    expect_status 0
    [[ ! -e $made ]] || fail "$made, made by the install and emptied, is still there"
    [[ -d $kept ]] || fail "$kept, there before the run, was removed"
    ;;
usr_local_leftover)
    expect_status 1
    expect_err "$readme: its uninstall steps left behind $made/completions/other"
    expect_err "$readme: its uninstall steps left behind $kept/quorvel"
    ;;
esac

report_case "$status" "$case_name" check-readme.sh "$check_status" "$work/out" "$work/err"
