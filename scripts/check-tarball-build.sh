#!/usr/bin/env bash
# A packager's build from the source release alone: unpacks
# BUILD_DIR/quorvel-VERSION.tar.gz where no git clone lies around it and
# runs the package workflow there under umask 077 (as nobody when run as
# root), with SOURCE_DATE_EPOCH from scripts/commit-time.sh, which reads the
# tarball's own SOURCE_DATE_EPOCH file there. Fails unless the workflow
# succeeds, says in one line that the source tarball is made from a clone,
# writes SHA256SUMS over exactly its .deb and binary tarball, and unless they
# are byte for byte the packages that a fresh clone of the commit builds
# with SOURCE_DATE_EPOCH from git, which then go through check-package.sh
# --strict. Given CLONE_PACKAGES, a directory where a clean clone of the
# commit has already built and checked its packages with that
# SOURCE_DATE_EPOCH (CI's build/package), it compares with those instead of
# building a clone again, and checks nothing twice.
#
# usage: check-tarball-build.sh BUILD_DIR VERSION [CLONE_PACKAGES]
set -euo pipefail

if (($# != 2 && $# != 3)); then
    echo "usage: $0 BUILD_DIR VERSION [CLONE_PACKAGES]" >&2
    exit 2
fi
clone_packages=${3:+$(cd "$3" && pwd)}
tarball=$(cd "$1" && pwd)/quorvel-$2.tar.gz
version=$2
cd "$(dirname "$0")/.."
[[ -f "$tarball" ]] || { echo "no $tarball (build the dist target)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# workflow SOURCE_DIR EPOCH [COMMAND PREFIX...]: the package workflow in
# SOURCE_DIR with SOURCE_DATE_EPOCH=EPOCH, run through the prefix (another
# user, a umask) when given, its output in SOURCE_DIR/workflow.log.
workflow() {
    local source_dir=$1 epoch=$2
    shift 2
    (cd "$source_dir" && "$@" env SOURCE_DATE_EPOCH="$epoch" \
        cmake --workflow --preset package > workflow.log 2>&1) || {
        echo "cmake --workflow --preset package in $source_dir failed:" >&2
        cat "$source_dir/workflow.log" >&2
        return 1
    }
}

# git must find no clone from the unpacked tree, wherever $work lies.
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
unpacked=$work/unpacked/quorvel-$version
no_git=(GIT_CEILING_DIRECTORIES="$work/unpacked")
if env "${no_git[@]}" git -C "$unpacked" rev-parse --git-dir > /dev/null 2>&1; then
    echo "$unpacked lies in a git clone" >&2
    exit 1
fi
# The documents' way to the time of the commit, from the tarball alone.
epoch=$(env "${no_git[@]}" "$unpacked/scripts/commit-time.sh") || status=1
as_builder=(env "${no_git[@]}" bash -c 'umask 077 && exec "$@"' umask)
if ((EUID == 0)); then
    chmod 0755 "$work" "$work/unpacked"
    chown -R nobody: "$unpacked"
    as_builder=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$unpacked"
        "${as_builder[@]}")
fi
workflow "$unpacked" "$epoch" "${as_builder[@]}"
out=$unpacked/build/package

said=$(grep -c "^dist: .*made from a git clone only$" "$unpacked/workflow.log" || true)
if [[ "$said" != 1 ]] || grep -q '^fatal:' "$unpacked/workflow.log"; then
    echo "the workflow from the unpacked tarball did not say once, in its own line, that the" \
        "source tarball is made from a clone:" >&2
    grep -E '^(dist|fatal|checksums):' "$unpacked/workflow.log" | sed 's/^/    /' >&2
    status=1
fi
deb=$(cd "$out" && echo quorvel_"$version"_*.deb)
tgz=$(cd "$out" && echo quorvel-"$version"-*-*.tar.gz)
if ! diff -u <(printf '%s\n' "$deb" "$tgz" | sort) <(awk '{ print $2 }' "$out/SHA256SUMS" | sort) \
    --label 'the packages made' --label SHA256SUMS; then
    echo "SHA256SUMS from the unpacked tarball does not list exactly its two packages" >&2
    status=1
fi
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || status=1

# The same commit from a clone, dated by git: the same bytes.
commit_time=$(git log -1 --format=%ct)
if [[ "$epoch" != "$commit_time" ]]; then
    echo "the unpacked files' time $epoch is not the commit's, $commit_time" >&2
    status=1
fi
if [[ -z "$clone_packages" ]]; then
    git clone -q --no-hardlinks . "$work/clone"
    workflow "$work/clone" "$commit_time"
    clone_packages=$work/clone/build/package
    scripts/check-package.sh --strict "$clone_packages/$deb" "$clone_packages/$tgz" "$version" \
        > /dev/null || status=1
fi
for package in "$deb" "$tgz"; do
    if cmp -s "$out/$package" "$clone_packages/$package"; then
        echo "from the tarball as from a clone: $(sha256sum "$out/$package" | cut -d' ' -f1)  $package"
    else
        echo "$package from the unpacked tarball differs from a clone's" >&2
        # What differs, where diffoscope is there to show it.
        ! command -v diffoscope > /dev/null || diffoscope "$clone_packages/$package" "$out/$package" ||
            true
        status=1
    fi
done

((status == 0)) &&
    echo "$(basename "$tarball") unpacked builds its packages without git: SHA256SUMS over $deb $tgz"
exit "$status"
