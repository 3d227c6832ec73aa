# Start-up of a python3 -i hosted by vyn. The broker runs
# `python3 -q -i <this>` with VYN_ENDPOINT_ID and QAV_SESSION_ID set from the
# manifest's [env]; this file binds the session to its endpoint once, then
# reports the turn state the way a harness hook would: idle each time the
# primary prompt is drawn, busy when an entered statement starts to run.
# Messages sent while a statement runs wait in the endpoint's spool and are
# typed at the next prompt.


def _vyn_session_start():
    import os
    import shutil
    import subprocess
    import sys

    endpoint = os.environ.get("VYN_ENDPOINT_ID", "")
    session = os.environ.get("QAV_SESSION_ID", "")
    # The daemon that hosts this REPL is the vyn to call back.
    try:
        vyn = os.readlink("/proc/%d/exe" % os.getppid())
    except OSError:
        vyn = ""
    if not vyn or vyn.endswith(" (deleted)"):
        vyn = shutil.which("vyn") or "vyn"

    # Each report is a process of its own session, out of the terminal's
    # foreground group: Ctrl-C is the user's to the REPL and never cuts one
    # short. A report is started at once and waited for only when the next
    # one is made, so the two land in order.
    def report(*args):
        try:
            return subprocess.Popen([vyn, "api", *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        except OSError:
            return None

    def finish(process):
        # An interrupt while waiting interrupts nothing of the user's: the
        # report is a moment's work, and it is let finish.
        while process is not None:
            try:
                process.wait()
                return
            except KeyboardInterrupt:
                continue

    finish(report("--adapter", "python", "bind", endpoint, "--set-session-id", session))

    idle = [False]
    # The last report made is waited for only when the next one is made, so
    # they land in order. The idle report is not waited for at the prompt: it
    # lets the daemon type waiting mail, and text typed before the line editor
    # takes the terminal is echoed by the terminal and then again by the
    # editor, which shows a message twice.
    last = [None]

    def report_state(*args):
        finish(last[0])
        last[0] = report(*args)

    class Prompt:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            # The prompt is drawn whatever becomes of the report, and an
            # interrupt pressed meanwhile (there is nothing to interrupt at
            # a prompt) makes it again rather than leave the state busy.
            # Reported at every prompt, also one that follows no statement
            # (an empty line, an interrupt, a syntax error): the report says
            # the REPL asks for a new line, so a line the user entered is
            # known to be done with and mail waiting for it is typed.
            while True:
                try:
                    report_state("state", "idle", endpoint, "--no-gate")
                    idle[0] = True
                    break
                except KeyboardInterrupt:
                    continue
                except Exception:
                    break
            return self.text

    def on_audit(event, args):
        # The REPL runs each entered statement as a code object compiled
        # from "<stdin>"; the first one after the prompt turns the state busy.
        if event == "exec" and idle[0] and args and getattr(args[0], "co_filename", "") == "<stdin>":
            idle[0] = False
            report_state("state", "busy", endpoint)

    sys.ps1 = Prompt(getattr(sys, "ps1", ">>> ") if isinstance(getattr(sys, "ps1", None), str) else ">>> ")
    sys.addaudithook(on_audit)

    startup = os.environ.get("PYTHONSTARTUP")
    if startup and os.path.isfile(startup):
        with open(startup) as f:
            exec(compile(f.read(), startup, "exec"), sys.modules["__main__"].__dict__)


_vyn_session_start()
del _vyn_session_start
