#!/usr/bin/env bash
# .ci/fuzz fed a stand-in build tree whose fuzz/fuzz_NAME programs, one for
# each harness that fuzz/CMakeLists.txt declares, answer as libFuzzer does:
# each records that it ran on a corpus, prints libFuzzer's final statistics
# and, as the case has it, one of them (cli or roundtrip) does otherwise:
#   all_pass         every one exits 0 and leaves nothing: must pass, each
#                    harness of fuzz/CMakeLists.txt run and reported;
#   crash            cli leaves a crash input and exits 77, as libFuzzer
#                    does: must fail, naming cli, its input moved to findings;
#   finding_exit_0   roundtrip leaves a leak input and exits 0 (libFuzzer
#                    going on after a finding): must fail, naming roundtrip;
#   exit_status_only cli exits 1 and leaves nothing: must fail, naming cli;
#   missing_program  cli is not built: must fail, naming cli.
# In every case the other harnesses still run for their time.
#
# usage: ci-fuzz-test.sh CASE
set -euo pipefail

(($# == 1)) || { echo "usage: $0 CASE" >&2; exit 2; }
case_name=$1
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=scripts/tests/report-case.sh
source "$here/report-case.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t declared < <(sed -n 's/^quorvel_add_fuzzer(\([a-z_]*\).*/\1/p' \
    "$source_dir/fuzz/CMakeLists.txt")
[[ " ${declared[*]} " == *" cli "* && " ${declared[*]} " == *" roundtrip "* ]] || {
    echo "fuzz/CMakeLists.txt declares no cli or no roundtrip harness: '${declared[*]}'" >&2
    exit 1
}

# stand_in NAME [STATUS [INPUT]]: fuzz_NAME exits STATUS (0) after writing
# the artifact INPUT, when given, where -artifact_prefix says.
stand_in() {
    local program=$work/build/fuzz/fuzz_$1
    mkdir -p "$work/build/fuzz"
    cat > "$program" << END
#!/usr/bin/env bash
prefix= corpus=
for argument; do
    case \$argument in
    -artifact_prefix=*) prefix=\${argument#*=} ;;
    -*) ;;
    *) corpus=\$argument ;;
    esac
done
[[ -d \$corpus && -n \$prefix ]] || { echo "no corpus or no artifact prefix" >&2; exit 2; }
echo "\$corpus" > "$work/ran.$1"
echo "#42	DONE   cov: 7 ft: 9 corp: 3/30b"
echo "stat::number_of_executed_units: 42"
echo "stat::new_units_added: 0"
${3:+echo "==1==ERROR: libFuzzer: $3 found"; echo input > "\${prefix}$3-1"}
exit ${2:-0}
END
    chmod 0755 "$program"
}

for name in "${declared[@]}"; do
    stand_in "$name"
done
expect=fail culprit=
case $case_name in
all_pass)
    expect=pass
    ;;
crash)
    culprit=cli input=crash
    stand_in cli 77 crash
    ;;
finding_exit_0)
    culprit=roundtrip input=leak
    stand_in roundtrip 0 leak
    ;;
exit_status_only)
    culprit=cli
    stand_in cli 1
    ;;
missing_program)
    culprit=cli
    rm "$work/build/fuzz/fuzz_cli"
    ;;
*)
    echo "usage: $0 CASE: no such case '$case_name'" >&2
    exit 2
    ;;
esac

check_status=0
"$source_dir/.ci/fuzz" --build "$work/build" 1 > "$work/out" 2> "$work/err" || check_status=$?

status=0
for name in "${declared[@]}"; do
    if [[ $name == "$culprit" ]]; then
        grep -q "^fuzz: $name.*$work/build" "$work/err" || status=1
        grep -q "^fuzz: $name: .*no finding$" "$work/out" && status=1
        if [[ -n ${input:-} ]]; then
            [[ -f $work/build/findings/$name-$input-1 ]] || status=1
        fi
    else
        # Run on a corpus of its own, and reported with libFuzzer's figures.
        [[ -f $work/ran.$name ]] || status=1
        grep -qx "fuzz: $name: 42 executions, 0 new inputs, cov: 7 ft: 9, no finding" "$work/out" ||
            status=1
    fi
done
if [[ $expect == pass ]]; then
    ((check_status == 0)) || status=1
else
    ((check_status == 1)) || status=1
fi
report_case "$status" "$case_name" .ci/fuzz "$check_status" "$work/out" "$work/err"
