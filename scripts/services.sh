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

    start_test_sound_server
}

# A headless PulseAudio with a null output ("ci_out"), a second output to switch to ("ci_out2") and
# a test microphone ("ci_mic", fed by playing into "ci_mic_feed"). Its pid is recorded like the
# others; VELQUIN_TEST_SOUND_SERVER tells the sound tests it is there.
start_test_sound_server() {
    local pulse_log="$VELQUIN_SERVICES_DIR/pulse.log"
    pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --disallow-module-loading=no \
        --log-target=file:"$pulse_log" -n \
        --load="module-native-protocol-unix" \
        --load="module-null-sink sink_name=ci_out sink_properties=device.description=Test-Output" \
        --load="module-null-sink sink_name=ci_out2 sink_properties=device.description=Test-Output-2" \
        --load="module-null-sink sink_name=ci_mic_feed rate=16000 channels=1 sink_properties=device.description=Test-Mic-Feed" \
        --load="module-remap-source master=ci_mic_feed.monitor source_name=ci_mic source_properties=device.description=Test-Microphone" \
        > /dev/null 2>&1 || true
    local ready=0
    for _ in $(seq 1 50); do
        if pactl info > /dev/null 2>&1; then
            ready=1
            break
        fi
        sleep 0.1
    done
    if [[ $ready -eq 1 && -f "$XDG_RUNTIME_DIR/pulse/pid" ]]; then
        cat "$XDG_RUNTIME_DIR/pulse/pid" >> "$VELQUIN_SERVICES_DIR/pids"
        pactl set-default-sink ci_out
        pactl set-default-source ci_mic
        export VELQUIN_TEST_SOUND_SERVER=1
    else
        echo "services.sh: the test sound server did not start (see $pulse_log)" >&2
    fi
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
    unset VELQUIN_SERVICES_DIR VELQUIN_TEST_SECRET_SERVICE VELQUIN_TEST_SOUND_SERVER VELQUIN_SAVED_RUNTIME_DIR VELQUIN_SAVED_BUS_ADDRESS
}
