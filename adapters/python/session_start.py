# Start-up of a python3 -i hosted by vyn. The broker runs
# `python3 -q -i <this>` with VYN_ENDPOINT_ID, QAV_SESSION_ID and VYN_ADAPTER
# set from the manifest's [env]; this file binds the session to its endpoint
# once, then reports the turn state the way a harness hook would: idle each
# time the primary prompt is drawn, busy when an entered statement starts to
# run.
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

    # The session binds with the adapter it was started for: the one the
    # daemon names in VYN_ADAPTER, else the one the manifest beside this file
    # names, so that a copy of this adapter under another name keeps its
    # endpoints on it.
    adapter = os.environ.get("VYN_ADAPTER", "")
    if not adapter:
        import re
        try:
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "manifest.toml")) as f:
                section = ""
                for line in f:
                    head = re.match(r"\s*\[([^\]]*)\]", line)
                    if head:
                        section = head.group(1).strip()
                        continue
                    named = re.match(r'\s*name\s*=\s*"([^"]*)"', line)
                    if section == "adapter" and named:
                        adapter = named.group(1)
                        break
        except OSError:
            pass
    bind = ["--adapter", adapter] if adapter else []
    finish(report(*bind, "bind", endpoint, "--set-session-id", session))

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
