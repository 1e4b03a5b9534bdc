#!/usr/bin/env bash
# Runs README's commands as typed, each where and as whom the README says,
# so that a sentence or a script changed later cannot leave a command of the
# README failing unseen. The commands are the README's fenced blocks; each
# comes right after a marker line
#     <!-- run: PLACE... WHO -->
# PLACE is `clone', a fresh clone of the commit, or `tarball', the source
# tarball that dist.sh makes of that commit, unpacked where no git clone
# lies around it (both: the block runs in each). WHO is `root', or `user':
# run by root, the unprivileged `nobody' (an account every Debian system
# has, so that none is created) with a scratch home of its own and umask
# 077; run by anyone else, the caller with a scratch home, and the root
# blocks are left out, each with a line.
# A fenced block without a marker is an error: every command is run.
#
# The blocks run in the README's order. The blocks of one place and one user
# share a shell session: the variables they export and the directory they
# end in carry over to the next. Each line of a block is a command that must
# exit 0, every stage of a pipeline included (pipefail, as a careful user's
# shell would show a first stage's failure); a line "$ COMMAND" is a command
# whose standard output must be the lines that follow it, up to the next
# "$ " line or the end of the block. Standard input holds one line, the key
# phrase the README has read.
#
# The root blocks change the machine as the README says: they install the
# prerequisites with apt-get, install into /usr/local, install and remove
# the Debian package, and uninstall again. Run by root, the script runs
# itself, and so every block, in a throwaway view of the machine
# (throwaway-view.sh): whatever the blocks change there, and the script's
# own scratch files, are gone when it ends, however it ends, so that it
# runs beside another run, whatever is installed here. Where no such view
# can be made, the root blocks are left out, each with a line naming the
# cause: they never run on the machine itself. In the view the script fails
# unless the README's uninstall steps leave no file in /usr/local (the view
# shows every one made or changed there; the directories an install made
# may stay), no file named for quorvel anywhere in the view but in its
# caches (/var/cache), none in the user's ~/.local, and no quorvel in
# dpkg's list. Root's ~/.bashrc is a scratch one.
#
# usage: check-readme.sh
#        (QUORVEL_README=FILE runs FILE's blocks instead of README.md's, in the
#        same clone and tarball, its messages naming FILE as given: the
#        script's own tests feed it READMEs with one fault each;
#        QUORVEL_README_LOGS=DIR keeps each session's output in DIR)
# shellcheck disable=SC2016,SC2317 # the blocks' scripts expand on their own; cleanup runs on EXIT
set -euo pipefail

(($# == 0)) || { echo "usage: $0" >&2; exit 2; }
if [[ -n "${QUORVEL_README:-}" && ! -f "$QUORVEL_README" ]]; then
    echo "check-readme: QUORVEL_README: no such file: $QUORVEL_README" >&2
    exit 1
fi

# Root goes into the view first, before anything is written: the caller's
# own files (this tree, the README fed, the logs' directory) stay shared.
here=$(cd "$(dirname "$0")" && pwd)
view_cause=""
if ((EUID == 0)) && [[ -z "${QUORVEL_README_IN_VIEW:-}" ]]; then
    if view_cause=$("$here/throwaway-view.sh" true 2>&1); then
        keep=(--keep "$here/..")
        [[ -z "${QUORVEL_README:-}" ]] || keep+=(--keep "$(dirname -- "$QUORVEL_README")")
        if [[ -n "${QUORVEL_README_LOGS:-}" ]]; then
            mkdir -p -- "$QUORVEL_README_LOGS"
            keep+=(--keep "$QUORVEL_README_LOGS")
        fi
        exec "$here/throwaway-view.sh" "${keep[@]}" env QUORVEL_README_IN_VIEW=1 "$0"
    fi
    view_cause=${view_cause#throwaway-view: }
fi
in_view=false
if [[ -n "${QUORVEL_README_IN_VIEW:-}" && -d "${QUORVEL_VIEW:-}" ]]; then
    in_view=true
    # The scratch files go into the view too: nothing of them outlives it.
    export TMPDIR=$QUORVEL_VIEW/scratch
fi
unset QUORVEL_README_IN_VIEW

readme_name=${QUORVEL_README:-README.md}
if [[ -n "${QUORVEL_README:-}" ]]; then
    readme=$(realpath -e -- "$QUORVEL_README")
fi
cd "$here/.."
source_dir=$PWD
readme=${readme:-$source_dir/README.md}
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "check-readme: no version in CMakeLists.txt" >&2; exit 1; }
# git refuses a repository that another user owns ("dubious ownership"):
# this tree is trusted for the clone only, never in anyone's git config.
source_git=(git -c "safe.directory=$source_dir" -c "safe.directory=$source_dir/.git")

# Every marked block, as "LINE<TAB>MARKER WORDS" followed by its lines, the
# fence's indentation taken off, and a line of its own "\x1e" after it.
blocks() {
    awk -v name="$readme_name" '
        function fail(message) { print name ":" NR ": " message > "/dev/stderr"; bad = 1; exit 1 }
        inside {
            if (substr($0, 1, length(indent) + 3) == indent "```") { print "\036"; inside = 0; next }
            if (substr($0, 1, length(indent)) != indent && $0 != "") fail("a line of the block is indented less than its fence")
            print substr($0, length(indent) + 1)
            next
        }
        marker != "" {
            if (!match($0, /^ *```/)) fail("no fenced block after the marker")
            indent = substr($0, 1, RLENGTH - 3)
            print NR "\t" marker
            marker = ""
            inside = 1
            next
        }
        /^ *<!-- run: .* -->$/ { sub(/^ *<!-- run: /, ""); sub(/ -->$/, ""); marker = $0; next }
        /^ *```/ { fail("a fenced block without a <!-- run: ... --> marker before it") }
        END { if (!bad && (inside || marker != "")) fail("the file ends inside a block") }
    ' "$readme"
}
listing=$(blocks)

work=$(mktemp -d)
chmod 0755 "$work"
cleanup() {
    if [[ -n "${QUORVEL_README_LOGS:-}" ]]; then
        { mkdir -p "$QUORVEL_README_LOGS" && cp "$work"/logs/*.log "$QUORVEL_README_LOGS"/; } || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

as_root=false
((EUID == 0)) && as_root=true
mkdir "$work/home" "$work/root-home" "$work/sessions" "$work/logs"
chmod 1777 "$work/sessions" "$work/logs"
if $as_root; then
    user=nobody
    { user_id=$(id -u "$user") && group_id=$(id -g "$user"); } 2> /dev/null ||
        { echo "check-readme: no user $user here, for the user blocks" >&2; exit 1; }
    ((user_id != 0)) || { echo "check-readme: the user $user is root here" >&2; exit 1; }
    chown "$user_id:$group_id" "$work/home"
fi

# The places, made by root and then given to the user.
if [[ -n "$("${source_git[@]}" -C "$source_dir" status --porcelain --untracked-files=no)" ]]; then
    echo "check-readme: warning: changes not committed are not in the clone checked"
fi
# The clone's other side, upload-pack, gets none of git's -c settings.
"${source_git[@]}" clone -q --no-hardlinks \
    --upload-pack="$(printf '%q ' "${source_git[@]}") upload-pack" "$source_dir" "$work/clone"
scripts/dist.sh "$work/clone" "$work" "$version" > /dev/null
mkdir "$work/unpacked"
tar -xzf "$work/quorvel-$version.tar.gz" -C "$work/unpacked"
declare -A place_dir=([clone]=$work/clone [tarball]=$work/unpacked/quorvel-$version)
if $as_root; then
    chown -R "$user_id:$group_id" "$work/clone" "$work/unpacked"
fi
echo 'correct horse battery staple' > "$work/key"
# package_state: dpkg's status and version of quorvel, if it knows it; a
# quorvel installed before the run is none of the run's.
package_state() {
    dpkg-query -W -f='${Status} ${Version}' quorvel 2> /dev/null || true
}
package_before=$(package_state)

# session_env WHO: the environment a login of WHO would start with.
session_env() {
    local env=(GIT_CEILING_DIRECTORIES="$work" LANG=C.UTF-8 TERM=dumb
        ${TMPDIR:+TMPDIR="$TMPDIR"})
    if [[ $1 == root ]]; then
        env+=(HOME="$work/root-home" USER=root LOGNAME=root
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
    else
        local name
        name=$(id -un)
        $as_root && name=$user
        env+=(HOME="$work/home" USER="$name" LOGNAME="$name" PATH=/usr/local/bin:/usr/bin:/bin)
    fi
    printf '%s\n' "${env[@]}"
}

# write_block PLACE WHO LINE SCRIPT < BLOCK: the block as a script that
# restores its session, runs each command with its check, and saves the
# session again.
write_block() {
    local place=$1 who=$2 start=$3 script=$4 state=$work/sessions/$1-$2 n=$3 line
    local command="" expected=() mask=077
    [[ $who == root ]] && mask=022
    {
        echo "umask $mask"
        printf 'cd %q\n' "${place_dir[$place]}"
        echo "set -o pipefail"
        printf '[[ -r %q ]] && source %q\n' "$state" "$state"
        printf 'fail() { echo %q:"$1: exit status $2" >&2; exit 1; }\n' "$readme_name"
        flush_expected() {
            [[ -n "$command" ]] || return 0
            printf 'actual=$({ %s\n}) || fail %d $?\n' "$command" "$command_line"
            printf "expected=\$(cat <<'QUORVEL_README_END'\n"
            ((${#expected[@]} == 0)) || printf '%s\n' "${expected[@]}"
            printf 'QUORVEL_README_END\n)\n'
            printf '[[ "$actual" == "$expected" ]] || { echo %q:"%d: the output differs:" >&2;' \
                "$readme_name" "$command_line"
            printf ' diff <(echo "$expected") <(echo "$actual") >&2; exit 1; }\n'
            command="" expected=()
        }
        while IFS= read -r line; do
            n=$((n + 1))
            if [[ $line == '$ '* ]]; then
                flush_expected
                command=${line#\$ } command_line=$n
            elif [[ -n "$command" ]]; then
                expected+=("$line")
            else
                printf '{ %s\n} || fail %d $?\n' "$line" "$n"
            fi
        done
        flush_expected
        printf '{ export -p; printf "cd %%q\\n" "$PWD"; } > %q\n' "$state"
    } > "$script"
}

# run_block PLACE WHO LINE < BLOCK
run_block() {
    local place=$1 who=$2 start=$3 script log
    script=$work/sessions/block-$start-$place-$who.sh
    log=$work/logs/$place-$who.log
    write_block "$place" "$who" "$start" "$script"
    chmod 0644 "$script"
    local run=(env -i)
    mapfile -t -O 2 run < <(session_env "$who")
    run+=(bash --noprofile --norc "$script")
    if [[ $who == user ]] && $as_root; then
        run=(setpriv --reuid="$user_id" --regid="$group_id" --clear-groups -- "${run[@]}")
    fi
    echo "== $readme_name:$start ($place, $who)" >> "$log"
    local began=$SECONDS
    if "${run[@]}" < "$work/key" >> "$log" 2>&1; then
        echo "$readme_name:$start: ran in the $place as $who ($((SECONDS - began)) s)"
    else
        echo "$readme_name:$start: failed in the $place as $who; the end of the session's log:" >&2
        tail -n 40 "$log" | sed 's/^/    /' >&2
        return 1
    fi
}

status=0
left_out=0
block_lines=()
while IFS= read -r line; do
    if [[ $line != $'\036' ]]; then
        block_lines+=("$line")
        continue
    fi
    header=${block_lines[0]}
    start=${header%%$'\t'*}
    read -ra words <<< "${header#*$'\t'}"
    who=${words[-1]}
    places=("${words[@]:0:${#words[@]}-1}")
    if [[ $who != root && $who != user ]] || ((${#places[@]} == 0)); then
        echo "$readme_name:$start: the marker names no place or no user (root, user): ${header#*$'\t'}" >&2
        exit 1
    fi
    for place in "${places[@]}"; do
        [[ -n "${place_dir[$place]:-}" ]] ||
            { echo "$readme_name:$start: no such place '$place' (clone, tarball)" >&2; exit 1; }
        if [[ $who == root ]] && ! $in_view; then
            if $as_root; then
                echo "$readme_name:$start: left out in the $place: it runs as root, in a" \
                    "throwaway view of the machine, and none can be made here: $view_cause"
            else
                echo "$readme_name:$start: left out in the $place: it runs as root"
            fi
            left_out=$((left_out + 1))
        elif ! printf '%s\n' "${block_lines[@]:1}" | run_block "$place" "$who" "$start"; then
            status=1
            break 2
        fi
    done
    block_lines=()
done <<< "$listing"

# What the README installs, its uninstall steps remove: each file left in
# the user's ~/.local; in the view, each file that the run made or changed
# in /usr/local, whatever its name, and each one named for quorvel anywhere
# but in the caches of /var/cache (man keeps the pages it formatted there)
# (a removal, an overlay's whiteout, is none: a quorvel that was installed
# here before the run may have been replaced and removed), and the package.
if ((status == 0)); then
    {
        [[ ! -d $work/home/.local ]] || find "$work/home/.local" ! -type d
        if $in_view; then
            # Named from the upper layers' top, which maps onto /.
            (
                cd "$QUORVEL_VIEW/upper"
                [[ ! -d usr/local ]] || find usr/local ! -type d ! -type c
                find . -path ./var/cache -prune -o -path '*quorvel*' ! -type d ! -type c -print |
                    sed 's|^\./||'
            ) | sed 's|^|/|'
            package=$(package_state)
            if [[ $package != "$package_before" && $package == "install ok installed "* ]]; then
                echo "the package quorvel (${package##* })"
            fi
        fi
    } | LC_ALL=C sort -u > "$work/left"
    while IFS= read -r left; do
        echo "$readme_name: its uninstall steps left behind $left" >&2
        status=1
    done < "$work/left"
fi
if ((status == 0 && left_out == 0)); then
    echo "$readme_name: every command block ran as typed"
elif ((status == 0)); then
    echo "$readme_name: the other blocks ran as typed; $left_out runs as root were left out"
fi
exit "$status"
