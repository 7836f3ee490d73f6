# Checks of the values that the start scripts put into a service's
# configuration or onto a command line, sourced by them. Each returns 0 only
# for a value of exactly its form, so a blank, a line end, a quote or a
# brace in a stored value never adds a directive: the store's own checks
# refuse such values when they are set, and these keep a store written by
# an older router (or by hand) from doing harm.

# ipv4 TEXT: four decimal numbers 0-255 (no leading zeros) separated by dots.
ipv4() {
    case "$1" in ''|*[!0-9.]*|.*|*.|*..*) return 1 ;; esac
    set -- $(IFS=.; echo $1)
    [ $# -eq 4 ] || return 1
    for part; do
        case "$part" in 0?*|????*) return 1 ;; esac
        [ "$part" -le 255 ] || return 1
    done
}

# port TEXT: 1-65535.
port() {
    case "$1" in ''|*[!0-9]*|0*|??????*) return 1 ;; esac
    [ "$1" -le 65535 ]
}

# ifname TEXT: an interface (or forward) name, 1-15 of a-z 0-9 . _ -,
# beginning with a letter or a digit.
ifname() {
    case "$1" in ''|[!a-z0-9]*|*[!a-z0-9._-]*|????????????????*) return 1 ;; esac
}

# hostname TEXT: labels of letters, digits and '-' (1-63 each, not beginning
# or ending with '-'), separated by dots, at most 253 in all.
hostname_ok() {
    [ ${#1} -ge 1 ] && [ ${#1} -le 253 ] || return 1
    case "$1" in *[!A-Za-z0-9.-]*|.*|*.|*..*) return 1 ;; esac
    for label in $(IFS=.; echo $1); do
        case "$label" in -*|*-) return 1 ;; esac
        [ ${#label} -le 63 ] || return 1
    done
}

# prefix4 TEXT: ADDRESS/PREFIX, an IPv4 address and a prefix of 1-32.
prefix4() {
    case "$1" in */*) ;; *) return 1 ;; esac
    ipv4 "${1%/*}" || return 1
    case "${1#*/}" in ''|*[!0-9]*|0*|???*) return 1 ;; esac
    [ "${1#*/}" -le 32 ]
}

# zone_of NAME: the role of interface NAME ("lan", "wan", or nothing).
zone_of() {
    case "$(router-config get "zone.$1" 2>/dev/null)" in
        lan) echo lan ;;
        wan) echo wan ;;
    esac
}

# interfaces_of ROLE: the names of the interfaces whose zone.NAME is ROLE,
# one a line; a bad name is reported on standard error and left out.
interfaces_of() {
    for key in $(router-config keys zone.); do
        name=${key#zone.}
        if ! ifname "$name"; then
            echo "$key: not an interface name; left out" >&2
            continue
        fi
        [ "$(zone_of "$name")" = "$1" ] && echo "$name"
    done
}

# say TAG TEXT: TEXT on the console (standard output) and in the log.
say() {
    echo "$1: $2"
    logger -t "$1" -- "$2" 2>/dev/null
}
