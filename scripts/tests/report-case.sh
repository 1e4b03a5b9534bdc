# shellcheck shell=bash
# The end of a check's test: sourced, not run.

# report_case STATUS CASE CHECK CHECK_STATUS OUT ERR: exits with STATUS
#   (0 when CHECK, which exited CHECK_STATUS, did what CASE wants of it),
#   saying so, and otherwise showing what CHECK wrote to the files OUT and
#   ERR.
report_case() {
    local status=$1 case_name=$2 check=$3 check_status=$4 out=$5 err=$6
    if ((status != 0)); then
        echo "$case_name: $check exited $check_status, and said:" >&2
        sed 's/^/    /' "$out" "$err" >&2
    else
        echo "$case_name: $check exited $check_status and said what it must"
    fi
    exit "$status"
}

# judge_check CASE WRONG DIR CHECK [ARG...]: runs CHECK with its output in
#   DIR/out and DIR/err, then exits as report_case does. CHECK must exit 0
#   and say nothing on standard error when WRONG is empty, and otherwise exit
#   1 with WRONG in what it said there; its status 77 (a tool missing) is
#   passed on, skipped.
judge_check() {
    local case_name=$1 wrong=$2 dir=$3 check=$4 check_status=0 status=0
    shift 4
    "$check" "$@" > "$dir/out" 2> "$dir/err" || check_status=$?
    ((check_status == 77)) && { cat "$dir/out"; exit 77; }
    if [[ -z $wrong ]]; then
        ((check_status == 0)) && [[ ! -s $dir/err ]] || status=1
    else
        ((check_status == 1)) && grep -qF -- "$wrong" "$dir/err" || status=1
    fi
    report_case "$status" "$case_name" "$(basename "$check")" "$check_status" "$dir/out" \
        "$dir/err"
}
