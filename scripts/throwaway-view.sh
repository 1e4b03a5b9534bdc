#!/usr/bin/env bash
# Runs COMMAND, as root, in a throwaway view of this machine: a private
# mount namespace in which /etc, /opt, /root, /srv, /usr and /var (those
# that are directories) are overlays whose upper layers lie on a tmpfs of
# the run's own, mounted there on /dev/shm. Whatever COMMAND and its
# children install, remove or change in those directories (apt-get's lists,
# dpkg's database, /usr/local, the account files) lands in the upper
# layers, which show exactly what the run changed, and is gone when the
# last process of the namespace ends, however it ends (SIGKILL included):
# the machine outside sees none of it, and two runs at once see none of
# each other's. /tmp, /home, /dev and the other directories stay the
# machine's own; so do the file systems mounted below the overlaid
# directories, and each PATH given with --keep (a file or directory below
# them that must stay shared, such as the caller's files). No package that
# COMMAND installs may start a service: the view's /usr/sbin/policy-rc.d
# refuses, as in a chroot.
#
# COMMAND finds the tmpfs through QUORVEL_VIEW: the upper layers are
# $QUORVEL_VIEW/upper/etc, $QUORVEL_VIEW/upper/usr and so on (an overlay's
# whiteout, a character device 0/0 there, marks a file removed), and
# $QUORVEL_VIEW/scratch is a directory for its scratch files (mode 1777),
# thrown away with the rest.
#
# usage: throwaway-view.sh [--keep PATH]... COMMAND [ARG...]
# Exits with COMMAND's status. Where the view cannot be made (not root, no
# unshare, a mount refused), it exits 125 before COMMAND starts, with one
# line "throwaway-view: CAUSE" on standard error: `throwaway-view.sh true'
# tells whether a view can be made here, and why not.
set -euo pipefail

refused() {
    echo "throwaway-view: $*" >&2
    exit 125
}

if [[ ${1:-} == --inside ]]; then
    shift
    inside=true
else
    inside=false
fi
keep=()
while [[ ${1:-} == --keep ]]; do
    (($# >= 2)) || { echo "usage: $0 [--keep PATH]... COMMAND [ARG...]" >&2; exit 2; }
    keep+=("$(realpath -e -- "$2")") || refused "--keep $2: no such file or directory"
    shift 2
done
(($# >= 1)) || { echo "usage: $0 [--keep PATH]... COMMAND [ARG...]" >&2; exit 2; }

if ! $inside; then
    ((EUID == 0)) || refused "only root can mount the overlays (running as uid $EUID)"
    command -v unshare > /dev/null || refused "unshare not found (util-linux)"
    # The namespace's mounts propagate nowhere: the machine never sees them.
    error=$(unshare --mount --propagation private true 2>&1) ||
        refused "no private mount namespace: $error"
    keep_args=()
    for path in "${keep[@]}"; do keep_args+=(--keep "$path"); done
    exec unshare --mount --propagation private -- "$0" --inside "${keep_args[@]}" "$@"
fi

# Anything that fails from here on fails before COMMAND runs, and takes
# the namespace with it.
view=/dev/shm/quorvel-view
[[ -d /dev/shm ]] || refused "no /dev/shm to mount the layers' tmpfs on"
error=$(mount -t tmpfs -o mode=1777,nosuid,nodev quorvel-view /dev/shm 2>&1) ||
    refused "a tmpfs cannot be mounted on /dev/shm: $error"
{ mkdir -m 0755 "$view" "$view/stage" && mkdir -m 0700 "$view/upper" "$view/work" &&
    mkdir -m 1777 "$view/scratch"; } 2> /dev/null || refused "$view cannot be made on its tmpfs"

# mounts_below DIR: the mount points strictly below DIR, one a line, as the
# kernel lists them (octal escapes undone).
mounts_below() {
    local point
    while read -r _ _ _ _ point _; do
        point=$(printf '%b' "$point")
        if [[ $point == "$1"/* ]]; then printf '%s\n' "$point"; fi
    done < /proc/self/mountinfo
}

staged=0
for dir in /etc /opt /root /srv /usr /var; do
    [[ -d $dir && ! -L $dir ]] || continue
    name=${dir#/}
    # What must stay the machine's own below DIR, outermost first: each
    # bound into the tmpfs now, and moved back onto the overlay after.
    shared=()
    while IFS= read -r path; do
        for outer in "${shared[@]}"; do
            [[ $path == "$outer"/* ]] && continue 2
        done
        shared+=("$path")
    done < <({
        mounts_below "$dir"
        for path in "${keep[@]}"; do
            if [[ $path == "$dir"/* || $path == "$dir" ]]; then printf '%s\n' "$path"; fi
        done
    } | LC_ALL=C sort -u)
    moves=()
    for path in "${shared[@]}"; do
        [[ $path != "$dir" ]] ||
            refused "--keep $path: an overlaid directory itself cannot be kept"
        staged=$((staged + 1))
        if [[ -d $path ]]; then
            mkdir "$view/stage/$staged"
        else
            : > "$view/stage/$staged"
        fi
        error=$(mount --rbind "$path" "$view/stage/$staged" 2>&1) ||
            refused "$path cannot be kept: $error"
        moves+=("$view/stage/$staged" "$path")
    done
    mkdir "$view/upper/$name" "$view/work/$name"
    error=$(mount -t overlay -o "lowerdir=$dir,upperdir=$view/upper/$name,workdir=$view/work/$name" \
        quorvel-view "$dir" 2>&1) || refused "no overlay over $dir: $error"
    for ((i = 0; i < ${#moves[@]}; i += 2)); do
        error=$(mount --move "${moves[i]}" "${moves[i + 1]}" 2>&1) ||
            refused "${moves[i + 1]} cannot be kept: $error"
    done
done
# A package's maintainer scripts ask policy-rc.d before they start or
# restart a service; 101 is "not allowed".
if [[ -d /usr/sbin && -w /usr/sbin ]]; then
    printf '#!/bin/sh\n# The throwaway view of scripts/throwaway-view.sh starts no service.\nexit 101\n' \
        > /usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
fi

export QUORVEL_VIEW=$view
exec "$@"
