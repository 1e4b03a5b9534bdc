#!/usr/bin/env bash
# Runs README's commands as typed, each where and as whom the README says,
# so that a sentence or a script changed later cannot leave a command of the
# README failing unseen. The commands are the README's fenced blocks; each
# comes right after a marker line
#     <!-- run: PLACE... WHO -->
# PLACE is `clone', a fresh clone of the commit, or `tarball', the source
# tarball that dist.sh makes of that commit, unpacked where no git clone
# lies around it (both: the block runs in each). WHO is `root', or `user':
# an unprivileged user that the script creates, with a home of its own and
# umask 077, and removes again; run by anyone but root, the caller with a
# scratch home instead, and the root blocks are left out, each with a line.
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
# The root blocks change this machine as the README says: they install the
# prerequisites with apt-get, install into /usr/local, install and remove
# the Debian package, and uninstall again. So, where the README has root
# blocks, the script run as root refuses to start where quorvel is installed
# in /usr/local or as a package, and fails unless the README's uninstall
# steps leave no file of it in /usr/local, in the user's ~/.local or in
# dpkg's list. The README's uninstall leaves the directories its install
# made; of those below /usr/local that held a file of quorvel's after a root
# block and did not exist before the run, the script removes the ones left
# empty, and fails on any file left in the others. Root's ~/.bashrc is a
# scratch one.
#
# usage: check-readme.sh
#        (QUORVEL_README=FILE runs FILE's blocks instead of README.md's, in the
#        same clone and tarball, its messages naming FILE as given: the
#        script's own tests feed it READMEs with one fault each;
#        QUORVEL_README_LOGS=DIR keeps each session's output in DIR)
# shellcheck disable=SC2016,SC2317 # the blocks' scripts expand on their own; cleanup runs on EXIT
set -euo pipefail

(($# == 0)) || { echo "usage: $0" >&2; exit 2; }
readme_name=${QUORVEL_README:-README.md}
if [[ -n "${QUORVEL_README:-}" ]]; then
    readme=$(realpath -e -- "$QUORVEL_README" 2> /dev/null) ||
        { echo "check-readme: QUORVEL_README: no such file: $QUORVEL_README" >&2; exit 1; }
fi
cd "$(dirname "$0")/.."
source_dir=$PWD
readme=${readme:-$source_dir/README.md}
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "check-readme: no version in CMakeLists.txt" >&2; exit 1; }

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

# has_root_blocks: whether a marker of the listing names root.
has_root_blocks() {
    local line header=true
    while IFS= read -r line; do
        if $header; then
            [[ $line == *[[:space:]]root ]] && return 0
            header=false
        elif [[ $line == $'\036' ]]; then
            header=true
        fi
    done <<< "$listing"
    return 1
}

work=$(mktemp -d)
chmod 0755 "$work"
user=quorvel-readme
created_user=false
cleanup() {
    if [[ -n "${QUORVEL_README_LOGS:-}" ]]; then
        { mkdir -p "$QUORVEL_README_LOGS" && cp "$work"/logs/*.log "$QUORVEL_README_LOGS"/; } || true
    fi
    if $created_user; then userdel "$user" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

as_root=false
((EUID == 0)) && as_root=true
# Whether the run installs into /usr/local and with dpkg.
changes_machine=false
if $as_root && has_root_blocks; then
    changes_machine=true
fi
mkdir "$work/home" "$work/root-home" "$work/sessions" "$work/logs"
chmod 1777 "$work/sessions" "$work/logs"
if $as_root; then
    if id "$user" > /dev/null 2>&1; then
        echo "check-readme: the user $user exists already (left by an earlier run?)" >&2
        exit 1
    fi
    if $changes_machine && { [[ -e /usr/local/bin/quorvel ]] ||
        dpkg-query -W -f='${Status}' quorvel 2> /dev/null | grep -q 'install ok installed'; }; then
        echo "check-readme: quorvel is installed in /usr/local or as a package; the README's" \
            "install and uninstall steps would replace it" >&2
        exit 1
    fi
    useradd --no-create-home --home-dir "$work/home" --shell /bin/bash --user-group "$user"
    created_user=true
    chown "$user:" "$work/home"
fi

# The directories below /usr/local before the run, and those that the run
# made and that held a file of quorvel's after a root block: the ones that
# the README's installs made, for its uninstall's check.
declare -A existed=() made_dirs=()
if $changes_machine; then
    while IFS= read -r -d '' dir; do
        existed[$dir]=1
    done < <(find /usr/local -type d -print0)
fi
note_made_dirs() {
    local path dir
    while IFS= read -r -d '' path; do
        dir=$path
        [[ -d $dir ]] || dir=$(dirname "$dir")
        while [[ $dir == /usr/local/* && -z "${existed[$dir]:-}" ]]; do
            made_dirs[$dir]=1
            dir=$(dirname "$dir")
        done
    done < <(find /usr/local -path '*quorvel*' -print0)
}

# The places, made by root and then given to the user.
if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
    echo "check-readme: warning: changes not committed are not in the clone checked"
fi
git clone -q --no-hardlinks "$source_dir" "$work/clone"
scripts/dist.sh "$work/clone" "$work" "$version" > /dev/null
mkdir "$work/unpacked"
tar -xzf "$work/quorvel-$version.tar.gz" -C "$work/unpacked"
declare -A place_dir=([clone]=$work/clone [tarball]=$work/unpacked/quorvel-$version)
if $as_root; then
    chown -R "$user:" "$work/clone" "$work/unpacked"
fi
echo 'correct horse battery staple' > "$work/key"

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
        run=(runuser -u "$user" -- "${run[@]}")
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
        if [[ $who == root ]] && ! $as_root; then
            echo "$readme_name:$start: left out in the $place: it runs as root"
            left_out=$((left_out + 1))
        elif ! printf '%s\n' "${block_lines[@]:1}" | run_block "$place" "$who" "$start"; then
            status=1
            break 2
        fi
        if [[ $who == root ]] && $changes_machine; then
            note_made_dirs
        fi
    done
    block_lines=()
done <<< "$listing"

# The directories that the installs made, deepest first, where the
# uninstall emptied them.
made=()
if ((${#made_dirs[@]} > 0)); then
    mapfile -t made < <(printf '%s\n' "${!made_dirs[@]}" | LC_ALL=C sort -r)
fi
for dir in "${made[@]}"; do
    rmdir -- "$dir" 2> /dev/null || true
done

# What the README installs, its uninstall steps remove: each file left,
# whatever its name, in the ~/.local or the directories of /usr/local that
# the installs made, and each file of quorvel's anywhere in /usr/local.
if ((status == 0)); then
    {
        [[ ! -d $work/home/.local ]] || find "$work/home/.local" ! -type d
        if $changes_machine; then
            find /usr/local -path '*quorvel*' ! -type d
            for dir in "${made[@]}"; do
                [[ ! -d $dir ]] || find "$dir" ! -type d
            done
            if dpkg-query -W -f='${Status}' quorvel 2> /dev/null | grep -q 'install ok installed'; then
                echo "the package quorvel"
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
