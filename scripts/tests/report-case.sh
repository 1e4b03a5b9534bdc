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
