# Starts and stops the real services the tests talk to. Source it, then call start_test_services
# and stop_test_services. Everything runs inside a private folder and is stopped by the pid it
# recorded.

start_test_services() {
    # What the caller's shell had, put back by stop_test_services.
    VELQUIN_SAVED_RUNTIME_DIR="${XDG_RUNTIME_DIR-__unset__}"
    VELQUIN_SAVED_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS-__unset__}"
    VELQUIN_SERVICES_DIR="$(mktemp -d -t velquin-services.XXXXXX)"
    chmod 700 "$VELQUIN_SERVICES_DIR"
    export VELQUIN_SERVICES_DIR
    mkdir -m 700 -p "$VELQUIN_SERVICES_DIR/runtime" "$VELQUIN_SERVICES_DIR/keyring-data"
    export XDG_RUNTIME_DIR="$VELQUIN_SERVICES_DIR/runtime"
    : > "$VELQUIN_SERVICES_DIR/pids"

    # A private session bus with an unlocked keyring for the secret-store tests. The bus comes
    # first, so nothing started later spawns a bus of its own.
    eval "$(dbus-launch --sh-syntax)"
    echo "$DBUS_SESSION_BUS_PID" >> "$VELQUIN_SERVICES_DIR/pids"
    printf 'test-password' | env -u DISPLAY XDG_DATA_HOME="$VELQUIN_SERVICES_DIR/keyring-data" \
        gnome-keyring-daemon --foreground --unlock --components=secrets \
        > "$VELQUIN_SERVICES_DIR/keyring.log" 2>&1 &
    echo "$!" >> "$VELQUIN_SERVICES_DIR/pids"
    for _ in $(seq 1 50); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            break
        fi
        sleep 0.1
    done
    export VELQUIN_TEST_SECRET_SERVICE=1
}

stop_test_services() {
    [[ -n "${VELQUIN_SERVICES_DIR:-}" && -d "$VELQUIN_SERVICES_DIR" ]] || return 0
    if [[ -f "$VELQUIN_SERVICES_DIR/pids" ]]; then
        tac "$VELQUIN_SERVICES_DIR/pids" | while read -r pid; do
            [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
        done
    fi
    rm -rf "$VELQUIN_SERVICES_DIR"
    # Nothing may go on talking to the bus that is gone or to the removed runtime folder.
    unset DBUS_SESSION_BUS_PID
    if [[ "${VELQUIN_SAVED_BUS_ADDRESS-__unset__}" == __unset__ ]]; then
        unset DBUS_SESSION_BUS_ADDRESS
    else
        export DBUS_SESSION_BUS_ADDRESS="$VELQUIN_SAVED_BUS_ADDRESS"
    fi
    if [[ "${VELQUIN_SAVED_RUNTIME_DIR-__unset__}" == __unset__ ]]; then
        unset XDG_RUNTIME_DIR
    else
        export XDG_RUNTIME_DIR="$VELQUIN_SAVED_RUNTIME_DIR"
    fi
    unset VELQUIN_SERVICES_DIR VELQUIN_TEST_SECRET_SERVICE VELQUIN_SAVED_RUNTIME_DIR VELQUIN_SAVED_BUS_ADDRESS
}
