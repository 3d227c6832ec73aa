# Start-up of a bash hosted by vyn. The broker runs `bash --rcfile <this> -i`
# with VYN_ENDPOINT_ID, QAV_SESSION_ID and VYN_ADAPTER set from the manifest's
# [env]; this file binds the session to its endpoint once, then reports the
# turn state the way a harness hook would: idle each time the prompt is drawn,
# busy when a command line is accepted. Messages sent while a command runs wait in the
# endpoint's spool and are typed at the next prompt.

[ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"

# The daemon that hosts this shell is the vyn to call back, whether or not
# one is on PATH.
__vyn_bin=$(readlink "/proc/$PPID/exe" 2>/dev/null)
case $__vyn_bin in
    ''|*' (deleted)') __vyn_bin=$(command -v vyn || echo vyn) ;;
esac

# The session binds with the adapter it was started for: the one the daemon
# names in VYN_ADAPTER, else the one the manifest beside this file names, so
# that a copy of this adapter under another name keeps its endpoints on it.
__vyn_adapter=$VYN_ADAPTER
if [ -z "$__vyn_adapter" ]; then
    __vyn_adapter=$(sed -n '/^\[adapter\]/,/^\[/s/^name *= *"\([^"]*\)".*/\1/p' \
        "$(dirname -- "${BASH_SOURCE[0]}")/manifest.toml" 2>/dev/null | head -n 1)
fi
"$__vyn_bin" api ${__vyn_adapter:+--adapter "$__vyn_adapter"} bind "$VYN_ENDPOINT_ID" \
    --set-session-id "$QAV_SESSION_ID" >/dev/null 2>&1
unset __vyn_adapter

# The turn reports go to one helper that runs them in order, so the shell
# never waits for one: a line "busy" or "idle" written to it is a builtin's
# write, and the command the user typed runs at once. Reports that have piled
# up meanwhile (a long message runs a command a line) are taken together and
# only the last is made, so the shell runs at its own pace, not at that of a
# report per line. The helper ends when this shell closes its end.
# It runs in the terminal's foreground group, so the keys that signal that
# group (Ctrl-C, Ctrl-\, Ctrl-Z) are the user's to the shell, not to it.
__vyn_turn_start() {
    exec {__vyn_turn_fd}> >(
        trap '' INT QUIT TSTP TTIN TTOU
        while read -r state; do
            while read -r -t 0 && read -r next; do state=$next; done
            if [ "$state" = idle ]; then
                "$__vyn_bin" api state idle "$VYN_ENDPOINT_ID" --no-gate
            else
                "$__vyn_bin" api state busy "$VYN_ENDPOINT_ID"
            fi
        done >/dev/null 2>&1
    )
    __vyn_turn_pid=$!
}
__vyn_turn_start

# A report the helper can no longer take must not end the shell: a write to
# a pipe nobody reads raises SIGPIPE, which is ignored for the write alone
# (the user's own disposition comes back after it), and a helper that is gone
# is started again for the report. One that lives keeps its place, so the
# reports stay in one line, in order.
__vyn_pipe_trap=$(trap -p PIPE)
__vyn_report() {
    trap '' PIPE
    if ! printf '%s\n' "$1" >&"$__vyn_turn_fd" 2>/dev/null && ! kill -0 "$__vyn_turn_pid" 2>/dev/null; then
        exec {__vyn_turn_fd}>&- 2>/dev/null
        __vyn_turn_start
        printf '%s\n' "$1" >&"$__vyn_turn_fd" 2>/dev/null
    fi
    eval "${__vyn_pipe_trap:-trap - PIPE}"
}

# Idle once the prompt is about to be drawn: the last thing PROMPT_COMMAND
# does. Busy before the first command after it: the DEBUG trap runs before
# every simple command, and only the first one after the prompt reports.
__vyn_at_prompt=
__vyn_idle() {
    __vyn_report idle
    __vyn_at_prompt=1
}
__vyn_busy() {
    [ -n "$__vyn_at_prompt" ] || return 0
    __vyn_at_prompt=
    __vyn_report busy
}
# A line break, not ";", after the user's own: theirs may end with one.
PROMPT_COMMAND="${PROMPT_COMMAND:+$PROMPT_COMMAND$'\n'}__vyn_idle"
trap '__vyn_busy' DEBUG
