#!/usr/bin/env bash
# check-shell.sh fed a scratch git repository that holds, in every case, a
# clean library lib.sh, a clean program `tool' (#!/usr/bin/env bash) that
# sources it, and a Python program whose text would be a fault in a shell
# file; the case adds one file, or changes one:
#   clean              nothing more: must pass, and check lib.sh and tool,
#                      not the Python file;
#   untracked_fault    a faulty shell file that git does not track: must pass;
#   fault_by_extension lib.sh holds a fault: must fail;
#   fault_by_shebang   tool holds a fault: must fail;
#   fault_sh_shebang   a program run, #!/bin/sh, uses bash's [[: must fail.
# A failing case must fail naming its file, and only it.
#
# usage: check-shell-test.sh CASE   (exits 77, skipped, without git or shellcheck)
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
for tool in git shellcheck; do
    command -v "$tool" > /dev/null || { echo "$tool not found: skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
git init -q "$repo"

# The files' lines are written by printf, so that this script's own text
# holds none of their faults.
lib() { printf '%s\n' '# shellcheck shell=bash' 'greet() {' "    echo \"hello \$1\"" '}' "$@"; }
tool() {
    printf '%s\n' '#!/usr/bin/env bash' 'set -euo pipefail' \
        "# shellcheck source=lib.sh" "source \"\$(dirname \"\$0\")/lib.sh\"" "greet \"\$@\"" "$@"
}
lib > "$repo/lib.sh"
tool > "$repo/tool"
printf '%s\n' '#!/usr/bin/python3' 'import os' "os.system('echo \$x')" > "$repo/notes.py"
fault="echo \$unquoted_words"
wrong=
case $case_name in
clean) ;;
untracked_fault)
    tool "$fault" > "$repo/untracked"
    ;;
fault_by_extension)
    lib "$fault" > "$repo/lib.sh"
    wrong=lib.sh
    ;;
fault_by_shebang)
    tool "$fault" > "$repo/tool"
    wrong=tool
    ;;
fault_sh_shebang)
    printf '%s\n' '#!/bin/sh' "[[ -n \"\$1\" ]] && echo yes" > "$repo/run"
    wrong=run
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac
chmod 0755 "$repo/tool" "$repo/notes.py"
git -C "$repo" add lib.sh tool notes.py
[[ ! -e $repo/run ]] || git -C "$repo" add run

check_status=0
"$here/../check-shell.sh" "$repo" > "$work/out" 2> "$work/err" || check_status=$?
status=0
if [[ -z $wrong ]]; then
    ((check_status == 0)) || status=1
    grep -qx "shellcheck: nothing to say about the 2 shell files: lib.sh tool" "$work/out" ||
        status=1
else
    # The report names each file that has a finding.
    ((check_status == 1)) || status=1
    [[ $(grep -o '^In [^ ]* line' "$work/out" | sort -u) == "In $wrong line" ]] || status=1
fi
report_case "$status" "$case_name" check-shell.sh "$check_status" "$work/out" "$work/err"
