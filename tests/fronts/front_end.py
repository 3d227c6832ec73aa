"""An agent's own front end, of the shapes agents' front ends take: a line
editor in raw mode all the time. On Enter it writes the line it got to a file,
reports busy, works a while, then shows its prompt and reports idle.

    front_end.py GOT WORK [--shape cursor|frame|alt] [--reads-while-working]
                          [--report-first]

--shape cursor   echoes the line at the terminal's cursor (the default)
--shape frame    draws its input box with a caret of its own, the terminal's
                 cursor hidden and left below the frame, a hint row under it
--shape alt      the same, in the alternate screen
--reads-while-working   takes keys while it works (into the line it shows),
                 where the default reads none until its prompt is back
--report-first   reports idle before it draws its prompt (a hook that fires
                 before the redraw)

The editor takes text (UTF-8, wide characters too), Backspace, Ctrl-U and
Ctrl-C (clear), Left/Right, Ctrl-A/Ctrl-E (the caret), Up (the last line
entered) and Down (an empty line); a lone Escape does nothing to the line.
Used by the end-to-end tests and the road suite alike.
"""
import os
import select
import subprocess
import sys
import time
import tty
import unicodedata

args = sys.argv[1:]
got, work = args[0], float(args[1])
shape = args[args.index("--shape") + 1] if "--shape" in args else "cursor"
reads_while_working = "--reads-while-working" in args
report_first = "--report-first" in args

vyn = os.readlink("/proc/%d/exe" % os.getppid())
eid = os.environ["VYN_ENDPOINT_ID"]


def api(*words):
    subprocess.run([vyn, "api", *words], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


api("--adapter", os.environ["VYN_ADAPTER"], "bind", eid, "--set-session-id", os.environ["QAV_SESSION_ID"])
tty.setraw(0)

PROMPT = "front> "
line, caret, history, working = [], 0, [], False


def width(chars):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in chars)


def out(text):
    os.write(1, text.encode())


def draw_frame():
    # The box shows the line's tail where it is longer than the box, the
    # caret as a mark of its own; the terminal's cursor waits below the frame.
    shown = "".join(line[:caret]) + "\u2588" + "".join(line[caret:])
    shown = shown[-60:]
    status = "working\u2026" if working else "ready"
    out("\x1b[?25l\x1b[3;1H\x1b[K+" + "-" * 62 + "+"
        "\x1b[4;1H\x1b[K| " + shown +
        "\x1b[5;1H\x1b[K+" + "-" * 62 + "+"
        "\x1b[6;1H\x1b[K  " + status + " \u00b7 enter to send \u00b7 esc to stop"
        "\x1b[8;1H")


def redraw():
    if shape == "cursor":
        rest = line[caret:]
        out("\r\x1b[K" + PROMPT + "".join(line) + ("\x1b[%dD" % width(rest) if rest else ""))
    else:
        draw_frame()


def prompt():
    if shape == "cursor":
        out("\r\n" + PROMPT + "".join(line))
        if caret < len(line):
            out("\x1b[%dD" % width(line[caret:]))
    else:
        draw_frame()


def idle():
    if report_first:
        api("state", "idle", eid, "--no-gate")
        prompt()
    else:
        prompt()
        api("state", "idle", eid, "--no-gate")


pending = b""


def read_key(deadline=None):
    """One key: a character, a control byte, an escape sequence or a lone
    Escape; None when the deadline passes first."""
    global pending
    while True:
        if pending:
            c = pending[0]
            if c == 0x1b:
                if len(pending) == 1:
                    # An Escape alone unless its sequence follows at once.
                    if not select.select([0], [], [], 0.05)[0]:
                        pending = b""
                        return "\x1b"
                    pending += os.read(0, 64)
                    continue
                if pending[1:2] == b"[":
                    for i in range(2, len(pending)):
                        if 0x40 <= pending[i] <= 0x7e:
                            key, pending = pending[:i + 1], pending[i + 1:]
                            return key.decode("latin-1")
                    pending += os.read(0, 64)
                    continue
                key, pending = "\x1b", pending[1:]
                return key
            need = 1 if c < 0x80 else 2 if c >> 5 == 6 else 3 if c >> 4 == 14 else 4
            if len(pending) >= need:
                key, pending = pending[:need], pending[need:]
                return key.decode("utf-8", "replace")
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([0], [], [], left)[0]:
                return None
        more = os.read(0, 4096)
        if not more:
            sys.exit(0)
        pending += more


def take(key):
    """Applies one key to the line; True for Enter."""
    global line, caret
    if key in ("\r", "\n"):
        return True
    if key in ("\x15", "\x03"):
        line, caret = [], 0
    elif key in ("\x7f", "\x08"):
        if caret:
            del line[caret - 1]
            caret -= 1
    elif key == "\x01":
        caret = 0
    elif key == "\x05":
        caret = len(line)
    elif key == "\x1b[D":
        caret = max(caret - 1, 0)
    elif key == "\x1b[C":
        caret = min(caret + 1, len(line))
    elif key == "\x1b[A":
        line = list(history[-1]) if history else []
        caret = len(line)
    elif key == "\x1b[B":
        line, caret = [], 0
    elif len(key) == 1 and key >= " " and key != "\x7f":
        line.insert(caret, key)
        caret += 1
    elif len(key) == 1 or key.startswith("\x1b"):
        return False
    else:
        line.insert(caret, key)
        caret += 1
    if shape == "cursor" and caret == len(line) and len(key) == 1 and key >= " " and key != "\x7f":
        out(key)
    else:
        redraw()
    return False


if shape == "alt":
    out("\x1b[?1049h\x1b[2J")
elif shape == "frame":
    out("\x1b[2J")
idle()
while True:
    if not take(read_key()):
        continue
    # Busy before the line shows in the file: a reader that finds the line
    # there knows the front end is at work.
    api("state", "busy", eid)
    with open(got, "a", encoding="utf-8") as f:
        f.write("".join(line) + "\n")
    history.append("".join(line))
    line, caret, working = [], 0, True
    if shape != "cursor":
        draw_frame()
    until = time.monotonic() + work
    if reads_while_working:
        while (key := read_key(until)) is not None:
            if key not in ("\r", "\n"):
                take(key)
    else:
        time.sleep(work)
    working = False
    idle()
