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

__vyn_idle() { "$__vyn_bin" api state idle "$VYN_ENDPOINT_ID" --no-gate >/dev/null 2>&1; }
__vyn_busy() { "$__vyn_bin" api state busy "$VYN_ENDPOINT_ID" >/dev/null 2>&1; }

# PROMPT_COMMAND runs just before each prompt; PS0 is expanded after a line
# is read and before it runs, so its command substitution marks the turn busy
# and prints nothing.
PROMPT_COMMAND="__vyn_idle${PROMPT_COMMAND:+; $PROMPT_COMMAND}"
PS0='$(__vyn_busy)'"${PS0-}"
