#!/usr/bin/env bash
# Encrypts message.txt with a key phrase, decrypts the ciphertext with the
# same phrase and shows what comes back: the letters of the message in upper
# case, then the enciphered X's that filled the last block, now plain X's.
# Fails unless exactly that comes back.
#
# usage: round-trip.sh [QUORVEL [MESSAGE]]   (default: quorvel from PATH and
#        the message.txt beside this script)
set -euo pipefail
export LC_ALL=C

quorvel=${1:-quorvel}
message=${2:-"$(dirname "$0")/message.txt"}
key='correct horse battery staple'

# The cipher takes the 52 ASCII letters and nothing else.
# shellcheck disable=SC2018,SC2019
letters_of() {
    tr -cd 'A-Za-z' | tr 'a-z' 'A-Z'
}

indent() {
    sed 's/^/    /'
}

echo "Message ($message):"
indent < "$message"

ciphertext=$("$quorvel" -k "$key" "$message")
echo "Encrypted with quorvel -k '$key':"
indent <<< "$ciphertext"

recovered=$("$quorvel" -d -k "$key" <<< "$ciphertext")
echo "Decrypted with quorvel -d -k '$key':"
indent <<< "$recovered"

plain=$(letters_of < "$message")
back=$(letters_of <<< "$recovered")
padding=${back:${#plain}}
echo "Padding letters that came back: '${padding}' (${#padding})"

# The default blocks are five letters long, so at most four pad the last one.
if [[ "${back:0:${#plain}}" != "$plain" ]]; then
    echo "round trip failed: the letters of the message did not come back" >&2
    exit 1
fi
if ! [[ "$padding" =~ ^X{0,4}$ ]] || (((${#plain} + ${#padding}) % 5 != 0)); then
    echo "round trip failed: '$padding' is not the padding of the last block" >&2
    exit 1
fi
echo "Round trip OK: ${#plain} letters of the message, ${#padding} of padding."
