# What the bench's shell scripts that run arena-sim on its fixed ports share; sourced, not run.

# Runs the calling script again, with the arguments given, in a private network namespace where
# nothing else on the machine can collide with the fixed ports; returns at once when already
# inside one. Root makes the namespace directly, anyone else through a user namespace.
enter_private_network() {
    if [ -n "${POSCTL_IN_PRIVATE_NETWORK:-}" ]; then
        return 0
    fi
    local flags=-n
    [ "$(id -u)" -eq 0 ] || flags=-rn
    exec unshare $flags env POSCTL_IN_PRIVATE_NETWORK=1 \
        bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
}

# Whether arena-sim (or anything) accepts tracker connections on port 3000.
port_accepting() {
    (exec 3<>"/dev/tcp/127.0.0.1/3000") 2>/dev/null
}
