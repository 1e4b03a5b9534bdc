#!/usr/bin/env bash
# scripts/check-readme.sh fed a small README of the case's own through
# QUORVEL_README, in the clone and the tarball that it makes as for
# README.md. Each README but `good' has one fault, and the check must
# fail on it, at its line, saying what failed; `good' uses every kind of
# line and place and must pass, each block run where its marker says, the
# user's as an unprivileged account of the machine's own. The READMEs build
# nothing, so that each case takes a second or two.
#
# The check runs from a scratch git repository of its own, holding this
# tree's scripts and CMakeLists.txt, so that a case runs alike in a clone,
# in an unpacked source tarball, and as root in a clone of another user's.
#
# The cases' blocks are a user's, so that they run as root and as anyone
# else alike. The others are root's, and run as root only, where a
# throwaway view of the machine can be made (scripts/throwaway-view.sh):
# their blocks install into /usr/local, write the account files and install
# a stand-in package with dpkg, and the machine must be as it was after the
# check, the bytes of those files and the listing of those directories
# unchanged: after a check that passes or fails (usr_local_*,
# named_leftover, machine_unchanged), after one killed with its process
# group while its block has installed all that (killed), and after two
# checks at once whose blocks each wait for the other's before they install
# the same paths and package (two_at_once). The installed_* cases run the
# check in a view of their own where a quorvel is installed, in /usr/local
# and as a package: the check refuses neither a README without root blocks
# nor one whose root blocks install over it, and leaves that quorvel as it
# was. mounted_below runs the check in a view of its own with a file system
# mounted below /srv: the check's view must leave it shared, and the root
# block's file written there must be on it. other_users_clone runs root's check from a repository that nobody
# owns, files_under_var with the README and the logs below /var/tmp, which
# the view overlays: both must pass, the logs written where they were
# asked for. no_view runs the check as root without the capability to
# mount: the root block is left out, naming the cause, and never runs.
#
# usage: check-readme-test.sh CASE   (exits 77, skipped, where it cannot run)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
source_dir=$(cd "$here/../.." && pwd -P)
skip() {
    echo "$case_name: $*: skipped"
    exit 77
}
command -v git > /dev/null || skip "git not found"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
readme=$work/README.md
status=0
fail() {
    echo "$case_name: $*" >&2
    status=1
}

# The scratch repository, committed by git without the system's or the
# user's settings.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
repo=$work/repo
mkdir "$repo"
cp -R "$source_dir/scripts" "$source_dir/CMakeLists.txt" "$repo/"
git init -q "$repo"
git -C "$repo" add -A
git -C "$repo" -c user.name=check -c user.email=check@example.org -c commit.gpgsign=false \
    commit -q -m scratch
check=$repo/scripts/check-readme.sh
view=$repo/scripts/throwaway-view.sh

# A name no file of this machine has: whatever holds it was written by a
# case. The made directory does not exist, the kept one does.
mark="readme-view-test"
made=/usr/local/share/$mark
kept=/usr/local/share

# root_case: skips a case of root's where it cannot run.
root_case() {
    ((EUID == 0)) || skip "runs as root only"
    local cause
    cause=$("$view" true 2>&1) || skip "no throwaway view of the machine can be made here (${cause#throwaway-view: })"
    [[ -d $kept && ! -e $made ]] || skip "$kept is no directory, or $made exists"
}

# stand_in_package NAME: a Debian package NAME of one file, in $work/NAME.deb.
stand_in_package() {
    command -v dpkg-deb > /dev/null || skip "dpkg-deb not found"
    local root=$work/package-$1
    mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$1"
    printf 'Package: %s\nVersion: 0.0.1\nArchitecture: all\nMaintainer: check <check@example.org>\nDescription: a stand-in\n' \
        "$1" > "$root/DEBIAN/control"
    echo "a stand-in" > "$root/usr/share/doc/$1/note"
    dpkg-deb --root-owner-group -b "$root" "$work/$1.deb" > /dev/null
}

# machine_state: what a case's root blocks write to, as bytes and as a
# listing with each entry's times.
machine_state() {
    sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow /var/lib/dpkg/status
    find /usr/local /var/lib/dpkg/info -printf '%p %y %m %U %G %s %T@ %C@ %l\n' | LC_ALL=C sort
}

# expect_machine_as_before: the machine as $work/before shows it; where it
# is not, and nothing of a case's is there, another process changed it.
expect_machine_as_before() {
    machine_state > "$work/after"
    cmp -s "$work/before" "$work/after" && return 0
    if grep -q -- "$mark" "$work/after" /etc/passwd /etc/group /etc/shadow /etc/gshadow ||
        dpkg-query -W "$mark" > /dev/null 2>&1; then
        fail "the check's run left this on the machine:" \
            "$(diff "$work/before" "$work/after" | grep -- "$mark" || true)"
    elif ((status == 0)); then
        skip "the machine changed during the run, but not by it: $(diff "$work/before" "$work/after" | head -n 5)"
    fi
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

# The root blocks that install into /usr/local, the account files and
# dpkg's database, and check that they did.
install_lines() {
    cat << EOF
mkdir $made && touch $made/quorvel
for f in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do echo "#$mark" >> "\$f"; done
dpkg -i $work/$mark.deb > /dev/null
test "\$(dpkg-query -W -f='\${Status}' $mark)" = "install ok installed"
EOF
}

# Root's cases compare it after (the shadow files are root's to read).
((EUID != 0)) || machine_state > "$work/before"
# Each case writes its README; its expectations follow the check's run.
run_check=true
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
  test "$(id -u)" != 0 && test -O "$HOME" && test -w "$HOME" && test "$(umask)" = 0077
  echo "user: $(id -un) $(id -u)"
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
usr_local_dirs | usr_local_leftover | named_leftover)
    root_case
    # The leftover case's uninstall forgets a file of quorvel's in a
    # directory that was there, and one of another name in each; the named
    # one a file of quorvel's outside /usr/local.
    install="mkdir -p $made/completions && touch $made/completions/quorvel $made/completions/other $kept/$mark-quorvel $kept/$mark-other /usr/share/$mark-quorvel"
    uninstall="rm $made/completions/quorvel $made/completions/other $kept/$mark-quorvel $kept/$mark-other /usr/share/$mark-quorvel"
    [[ $case_name == usr_local_leftover ]] && uninstall="rm $made/completions/quorvel /usr/share/$mark-quorvel"
    # A cache's file named for quorvel is none of an install's.
    [[ $case_name == named_leftover ]] && uninstall="rm $made/completions/quorvel $made/completions/other $kept/$mark-quorvel $kept/$mark-other && touch /var/cache/$mark-quorvel"
    cat > "$readme" << EOF
<!-- run: clone root -->
\`\`\`sh
$install
\`\`\`

<!-- run: clone root -->
\`\`\`sh
$uninstall
\`\`\`
EOF
    ;;
machine_unchanged | killed)
    root_case
    stand_in_package "$mark"
    {
        echo '<!-- run: clone root -->'
        echo '```sh'
        install_lines
        # The package and the account files' lines stay: no leftover of
        # quorvel's, but a machine changed, unless the view took it all.
        echo "rm $made/quorvel"
        if [[ $case_name == killed ]]; then
            echo "dpkg-query -W -f='\${Status}' $mark > $work/installed.tmp && mv $work/installed.tmp $work/installed"
            echo "sleep 300"
        fi
        echo '```'
    } > "$readme"
    ;;
two_at_once)
    root_case
    stand_in_package "$mark"
    mkdir -m 0755 "$work/arrived"
    # Each run's block waits (a minute at most) until the other's has come
    # too, then says how many it met, and both install the same paths.
    cat > "$readme" << EOF
<!-- run: clone root -->
\`\`\`sh
touch $work/arrived/\$\$; for i in \$(seq 600); do test "\$(ls $work/arrived | wc -l)" -ge 2 && break; sleep 0.1; done; ls $work/arrived | wc -l > $work/met.\$\$
$(install_lines)
dpkg -r $mark > /dev/null
rm $made/quorvel
\`\`\`
EOF
    ;;
installed_user_blocks | installed_root_blocks)
    root_case
    stand_in_package quorvel
    if [[ $case_name == installed_user_blocks ]]; then
        cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
true
```
EOF
    else
        cat > "$readme" << 'EOF'
<!-- run: clone root -->
```sh
echo new > /usr/local/bin/quorvel && rm /usr/local/bin/quorvel
dpkg -r quorvel > /dev/null
```
EOF
    fi
    # The check in a view where quorvel is installed; what it left of that
    # quorvel is compared in that view after the check.
    cat > "$work/installed.sh" << EOF
set -u
echo 'an installed quorvel' > /usr/local/bin/quorvel && chmod 0755 /usr/local/bin/quorvel
dpkg -i $work/quorvel.deb > /dev/null || exit 99
before=\$(sha256sum /usr/local/bin/quorvel; dpkg-query -W -f='\${Status} \${Version}\n' quorvel)
QUORVEL_README=$readme QUORVEL_README_LOGS=$work/logs $check > $work/out 2> $work/err
check_status=\$?
after=\$(sha256sum /usr/local/bin/quorvel; dpkg-query -W -f='\${Status} \${Version}\n' quorvel)
[ "\$before" = "\$after" ] || printf '%s\n' "before: \$before" "after: \$after" > $work/changed
exit \$check_status
EOF
    check_status=0
    "$view" --keep "$work" bash "$work/installed.sh" || check_status=$?
    ((check_status != 99)) || fail "the stand-in quorvel package could not be installed in the view"
    [[ ! -e $work/changed ]] || fail "the check changed the quorvel installed before it: $(cat "$work/changed")"
    run_check=false
    ;;
mounted_below)
    root_case
    cat > "$readme" << EOF
<!-- run: clone root -->
\`\`\`sh
echo written > /srv/$mark/file
\`\`\`
EOF
    # In a view of the case's own, a file system mounted below /srv, which
    # the check's view overlays: what the block writes there must land in it.
    cat > "$work/mounted.sh" << EOF
set -eu
mkdir /srv/$mark && mount -t tmpfs $mark /srv/$mark || exit 99
check_status=0
QUORVEL_README=$readme QUORVEL_README_LOGS=$work/logs $check > $work/out 2> $work/err || check_status=\$?
cat /srv/$mark/file > $work/written 2> /dev/null || true
exit \$check_status
EOF
    check_status=0
    "$view" --keep "$work" bash "$work/mounted.sh" || check_status=$?
    ((check_status != 99)) || skip "no tmpfs could be mounted below /srv in the case's view"
    run_check=false
    ;;
other_users_clone | files_under_var)
    root_case
    cat > "$readme" << 'EOF'
<!-- run: clone user -->
```sh
echo ran
```
EOF
    if [[ $case_name == other_users_clone ]]; then
        # git would refuse root a repository of nobody's ("dubious ownership").
        chown -R nobody: "$repo"
    else
        # The README and the logs below a directory that the view overlays:
        # the check's view must leave them the caller's.
        [[ -d /var/tmp ]] || skip "no /var/tmp"
        shared=$(mktemp -d /var/tmp/check-readme-test.XXXXXX)
        trap 'rm -rf "$work" "$shared"' EXIT
        mv "$readme" "$shared/README.md"
        readme=$shared/README.md
        logs=$shared/logs
    fi
    ;;
no_view)
    ((EUID == 0)) || skip "runs as root only"
    command -v setpriv > /dev/null || skip "setpriv not found"
    # Root without CAP_SYS_ADMIN, as in a container that may not mount.
    no_mount=(setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin)
    if "${no_mount[@]}" "$view" true 2> "$work/cause"; then
        skip "setpriv left root the capability to mount"
    fi
    cause=$(sed 's/^throwaway-view: //' "$work/cause")
    cat > "$readme" << EOF
<!-- run: clone root -->
\`\`\`sh
touch $work/root-block-ran
\`\`\`

<!-- run: clone user -->
\`\`\`sh
true
\`\`\`
EOF
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

if $run_check; then
    check_status=0
    case $case_name in
    killed)
        # In a process group of its own, killed whole once the block has
        # installed; the check's scratch files would be in TMPDIR.
        mkdir -m 0755 "$work/tmp"
        TMPDIR=$work/tmp QUORVEL_README=$readme setsid "$check" > "$work/out" 2> "$work/err" &
        group=$!
        for _ in $(seq 600); do
            [[ -e $work/installed ]] || ! kill -0 "$group" 2> /dev/null && break
            sleep 0.1
        done
        if [[ "$(cat "$work/installed" 2> /dev/null)" != "install ok installed" ]]; then
            kill -KILL -- -"$group" 2> /dev/null || true
            { wait "$group"; } 2> /dev/null || check_status=$?
            fail "the block did not get to install what it installs (exit $check_status)"
        else
            [[ "$(ps -o pgid= -p "$group" | tr -d ' ')" == "$group" ]] ||
                fail "the check is not the leader of its process group"
            kill -KILL -- -"$group"
            { wait "$group"; } 2> /dev/null || check_status=$?
            for _ in $(seq 100); do
                kill -0 -- -"$group" 2> /dev/null || break
                sleep 0.1
            done
            ! kill -0 -- -"$group" 2> /dev/null || fail "processes of the killed check are still there"
            [[ -z "$(ls -A "$work/tmp")" ]] ||
                fail "the killed check left this in its TMPDIR: $(ls -A "$work/tmp")"
        fi
        ;;
    two_at_once)
        QUORVEL_README=$readme QUORVEL_README_LOGS=$work/logs-1 "$check" > "$work/out" 2> "$work/err" &
        first=$!
        second_status=0
        QUORVEL_README=$readme QUORVEL_README_LOGS=$work/logs-2 "$check" > "$work/out-2" 2> "$work/err-2" ||
            second_status=$?
        wait "$first" || check_status=$?
        ((second_status == 0)) ||
            fail "the second check exited $second_status: $(cat "$work/out-2" "$work/err-2")"
        ;;
    no_view)
        QUORVEL_README=$readme "${no_mount[@]}" "$check" > "$work/out" 2> "$work/err" || check_status=$?
        ;;
    *)
        QUORVEL_README=$readme QUORVEL_README_LOGS=${logs:-$work/logs} "$check" > "$work/out" \
            2> "$work/err" || check_status=$?
        ;;
    esac
fi

case $case_name in
good)
    expect_status 0
    expect_out "$readme:4: ran in the clone as user"
    expect_out "$readme:4: ran in the tarball as user"
    expect_out "$readme:12: ran in the tarball as user"
    expect_out "$readme: every command block ran as typed"
    expect_log clone-user "place: clone"
    expect_log tarball-user "place: tarball"
    # The user is an account of this machine's, not one the check made.
    read -r _ name id < <(grep '^user: ' "$work/logs/clone-user.log") || name="" id=""
    [[ -n "$name" && "$(id -u "$name" 2> /dev/null)" == "$id" ]] ||
        fail "the user blocks ran as '$name' ($id), which is no account of this machine"
    ((EUID != 0)) || [[ $name == nobody ]] || fail "root's check ran the user blocks as $name, not nobody"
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
    expect_out "$readme:2: ran in the clone as root"
    expect_machine_as_before
    ;;
usr_local_leftover)
    expect_status 1
    expect_err "$readme: its uninstall steps left behind $made/completions/other"
    expect_err "$readme: its uninstall steps left behind $kept/$mark-quorvel"
    expect_err "$readme: its uninstall steps left behind $kept/$mark-other"
    ! grep -q "left behind $made/completions/quorvel$" "$work/err" || fail "a file removed was called left"
    expect_machine_as_before
    ;;
named_leftover)
    expect_status 1
    expect_err "$readme: its uninstall steps left behind /usr/share/$mark-quorvel"
    ! grep -q "left behind /var/cache/" "$work/err" || fail "a cache's file was called left"
    expect_machine_as_before
    ;;
machine_unchanged)
    expect_status 0
    expect_out "$readme:2: ran in the clone as root"
    expect_machine_as_before
    ;;
killed)
    expect_machine_as_before
    ;;
two_at_once)
    expect_status 0
    expect_out "$readme:2: ran in the clone as root"
    grep -qF "$readme:2: ran in the clone as root" "$work/out-2" ||
        fail "the second check did not run the root block: $(cat "$work/out-2")"
    ((status == 0)) || report_case "$status" "$case_name" check-readme.sh "$check_status" "$work/out" "$work/err"
    for met in "$work"/met.*; do
        [[ "$(cat "$met")" == 2 ]] || skip "the two checks' blocks did not run at once ($(cat "$met") met)"
    done
    (($(find "$work" -maxdepth 1 -name 'met.*' | wc -l) == 2)) || fail "not both checks' blocks ran"
    expect_machine_as_before
    ;;
installed_user_blocks | installed_root_blocks)
    expect_status 0
    expect_out "$readme: every command block ran as typed"
    expect_machine_as_before
    ;;
mounted_below)
    expect_status 0
    [[ "$(cat "$work/written" 2> /dev/null)" == written ]] ||
        fail "the block's file is not on the file system mounted below /srv"
    expect_machine_as_before
    ;;
other_users_clone)
    expect_status 0
    expect_log clone-user ran
    ;;
files_under_var)
    expect_status 0
    grep -qx ran "$logs/clone-user.log" 2> /dev/null || fail "no log of the user's session in $logs"
    ;;
no_view)
    expect_status 0
    expect_out "$readme:2: left out in the clone: it runs as root, in a throwaway view of the machine, and none can be made here: $cause"
    expect_out "$readme:7: ran in the clone as user"
    [[ ! -e $work/root-block-ran ]] || fail "the root block ran on the machine itself"
    ;;
esac

report_case "$status" "$case_name" check-readme.sh "$check_status" "$work/out" "$work/err"
