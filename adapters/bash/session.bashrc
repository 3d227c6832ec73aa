# Start-up of a bash hosted by vyn. The broker runs `bash --rcfile <this> -i`
# with VYN_ENDPOINT_ID and QAV_SESSION_ID set from the manifest's [env]; this
# file binds the session to its endpoint once, then reports the turn state the
# way a harness hook would: idle each time the prompt is drawn, busy when a
# command line is accepted. Messages sent while a command runs wait in the
# endpoint's spool and are typed at the next prompt.

[ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"

# The daemon that hosts this shell is the vyn to call back, whether or not
# one is on PATH.
__vyn_bin=$(readlink "/proc/$PPID/exe" 2>/dev/null)
case $__vyn_bin in
    ''|*' (deleted)') __vyn_bin=$(command -v vyn || echo vyn) ;;
esac

"$__vyn_bin" api --adapter bash bind "$VYN_ENDPOINT_ID" \
    --set-session-id "$QAV_SESSION_ID" >/dev/null 2>&1

# The turn reports go to one helper that runs them in order, so the shell
# never waits for one: a line "busy" or "idle" written to it is a builtin's
# write, and the command the user typed runs at once. Reports that have piled
# up meanwhile (a long message runs a command a line) are taken together and
# only the last is made, so the shell runs at its own pace, not at that of a
# report per line. The helper ends when this shell closes its end.
exec {__vyn_turn_fd}> >(
    while read -r state; do
        while read -r -t 0 && read -r next; do state=$next; done
        if [ "$state" = idle ]; then
            "$__vyn_bin" api state idle "$VYN_ENDPOINT_ID" --no-gate
        else
            "$__vyn_bin" api state busy "$VYN_ENDPOINT_ID"
        fi
    done >/dev/null 2>&1
)

# Idle once the prompt is about to be drawn: the last thing PROMPT_COMMAND
# does. Busy before the first command after it: the DEBUG trap runs before
# every simple command, and only the first one after the prompt reports.
__vyn_at_prompt=
__vyn_idle() {
    printf 'idle\n' >&"$__vyn_turn_fd"
    __vyn_at_prompt=1
}
__vyn_busy() {
    [ -n "$__vyn_at_prompt" ] || return 0
    __vyn_at_prompt=
    printf 'busy\n' >&"$__vyn_turn_fd"
}
# A line break, not ";", after the user's own: theirs may end with one.
PROMPT_COMMAND="${PROMPT_COMMAND:+$PROMPT_COMMAND$'\n'}__vyn_idle"
trap '__vyn_busy' DEBUG
