"""Roads of hosted sessions: remote control and input paths through `vyn rc`,
many sessions at the open-file limit, long messages into a hosted bash, the
person's half-typed line, and a translation program that floods."""

import os
import re
import shutil
import socket
import threading
import time

import roadlib
from roadlib import RoadFailed, now, wait_for
from roadsteps import gone, listed_at, ms, paired, road, side_by_side, thread_count


TESTSH = """[adapter]
name = "testsh"
version = "1"
min_vyn_core_version = "0.1"
[session.self]
command = "env PS1=READY$ TERM=xterm bash --norc --noprofile -i"
"""


@road
def road_rc(road):
    a, b = paired(road, 2)
    adapter = os.path.join(b.root, "testsh")
    os.makedirs(adapter)
    with open(os.path.join(adapter, "manifest.toml"), "w") as f:
        f.write(TESTSH)
    b.ok("adapter", "add", adapter)
    b.ok("endpoint", "create", "e", "--adapter", "testsh", "--subnet", "lab")
    b.ok("endpoint", "start", "e")
    wait_for("e in a's registry", lambda: listed_at(a, "e", b), 90, 0.3)
    target = f"e@{b.id[:8]}"
    t = now()
    viewer = a.terminal("rc", target, "--view")
    viewer.expect(r"READY\$", 60)
    road.figure(f"rc --view across nodes, to the first screen: {ms(now() - t)}")
    local = b.terminal("rc", "e")
    local.expect(r"READY\$", 30)
    local.send("echo cross-$((4*5))\r")
    viewer.expect("cross-20", 30)
    viewer.send("\x02d")
    viewer.expect("detached", 30)
    taker = a.terminal("rc", target, "--take")
    local.expect("displaced", 30)
    taker.expect("cross-20", 30)
    taker.send("echo from-a-$((1+1))\r")
    taker.expect("from-a-2", 30)
    taker.send("\x02d")
    taker.expect("detached", 30)


# A harness that hands each line the person typed to the now-signal feed, as a
# turn hook does, and shows the agent the feed's fetch lines.
TESTP = """[adapter]
name = "testp"
version = "1"
min_vyn_core_version = "0.1"
[session.self]
command = "session.sh {id}"
[env.QAV_SESSION_ID]
direction = "inject"
value = "{session_id}"
"""


FEED_SH = """#!/bin/sh
out='%(out)s'
'%(vyn)s' api bind "$1" >> "$out.hook" 2>&1
'%(vyn)s' api state idle "$1" >> "$out.hook" 2>&1
printf 'READY$ '
while IFS= read -r line; do
  '%(vyn)s' api now-signal "$1" --session "$QAV_SESSION_ID" --user-input "$line" > "$out.turn" 2>> "$out.hook"
  grep '^vyn fetch ' "$out.turn" | tee -a "$out"
  printf 'READY$ '
done
"""


@road
def road_input_paths(road):
    """A path to a file of a, typed through `vyn rc` on a into an agent b
    hosts, reaches that agent as a link, and the link fetches a's file on b."""
    a, b = paired(road, 2)
    notes = os.path.join(a.root, "notes.txt")
    with open(notes, "w") as f:
        f.write("hello from a\n")
    adapter = os.path.join(b.root, "testp")
    os.makedirs(adapter)
    with open(os.path.join(adapter, "manifest.toml"), "w") as f:
        f.write(TESTP)
    session = os.path.join(adapter, "session.sh")
    with open(session, "w") as f:
        f.write(FEED_SH % {"out": os.path.join(b.root, "agent.out"), "vyn": roadlib.VYN})
    os.chmod(session, 0o700)
    b.ok("adapter", "add", adapter)
    b.ok("endpoint", "create", "e", "--adapter", "testp", "--subnet", "lab")
    b.ok("endpoint", "start", "e")
    wait_for("e in a's registry", lambda: listed_at(a, "e", b), 90, 0.3)
    rc = a.terminal("rc", f"e@{b.id[:8]}")
    rc.expect(r"READY\$", 60)
    helper = os.path.join(b.home, "qavery", "e", "helper-fetch.jsonl")
    t = now()
    rc.send(f"please read {notes}\r")
    wait_for("the link in e's helper-fetch log", lambda: os.path.exists(helper), 30, 0.05)
    road.figure(f"a path typed across nodes, to its link filed for the agent: {ms(now() - t)}")
    rc.send("next\r")
    url = rc.expect(r"vyn fetch (http://\S+)", 30).group(1)
    rc.send("\x02d")
    rc.expect("detached", 30)
    dest = os.path.join(b.root, "fetched.txt")
    b.ok("fetch", url, dest)
    road.check(b.read(dest) == "hello from a\n", f"the link fetched {b.read(dest)!r}")


def fd_count(pid, like=None):
    """The descriptors a process holds, or those whose target holds `like`."""
    d = f"/proc/{pid}/fd"
    targets = []
    for name in os.listdir(d):
        try:
            targets.append(os.readlink(os.path.join(d, name)))
        except OSError:
            pass
    return len([t for t in targets if like is None or like in t])


def open_files(soft, hard=None):
    """A child's open-file limit, as `ulimit -Sn` (and `-Hn`) in the user's shell sets it."""
    import resource

    def set_limit():
        _, now_hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, now_hard if hard is None else hard))
    return set_limit


def bring_up_bash(node, eid):
    """Creates and starts a hosted bash (the shipped adapter); the result of the start."""
    node.ok("endpoint", "create", eid, "--adapter", "bash")
    return node.vyn("endpoint", "start", eid, timeout=120)


def session_pid(res):
    m = re.search(r"pid=(\d+)", res.err + res.out)
    return int(m.group(1)) if m else None


def statuses_at_once(road, node, count=8):
    """`count` `vyn node status` at once, as a user's scripts and prompt call it: all must answer."""
    results = side_by_side(lambda _: node.vyn("node", "status", timeout=120), range(count), workers=count)
    bad = [r for r in results if r.code != 0]
    road.check(not bad, f"{len(bad)} of {count} status calls at once failed: {bad[:1]!r}")


def all_live(road, node, daemon, pids, what):
    road.check(node.daemon_pid() == daemon and not gone(daemon), f"{what}: the daemon ended\n" +
               node.read(os.path.join(node.home, "logs", "daemon.stderr.log"))[-2000:])
    dead = [eid for eid, pid in pids.items() if pid is None or gone(pid)]
    road.check(not dead, f"{what}: {len(dead)} hosted sessions died ({dead[:5]})")


def marks_run(road, node, ids, marks, tag, bound):
    """Sends each hosted bash a command that leaves a file, and waits for every file."""
    def send(eid):
        return node.vyn("send", eid, "--from", "road", input=f"touch {marks}/{tag}-{eid}\n", timeout=120)
    sent = side_by_side(send, ids)
    refused = [r for r in sent if r.code != 0]
    road.check(not refused, f"{len(refused)} sends refused: {refused[:1]!r}")
    missing = lambda: [eid for eid in ids if not os.path.exists(f"{marks}/{tag}-{eid}")]
    try:
        wait_for(f"{len(ids)} messages run", lambda: not missing(), bound, 0.2)
    except RoadFailed:
        raise RoadFailed(f"{len(missing())} of {len(ids)} messages never ran ({missing()[:5]})")


@road
def road_many_sessions(road):
    """A user with many agents: a daemon started from a shell whose soft
    open-file limit is 1,024 hosts 150 bash sessions, each sent a message,
    and 8 status calls at once find it and every session live. Under a hard
    limit of 1,024 the starts that do not fit are refused with one line that
    names the limit and how to raise it, and no live session dies."""
    # The second node's daemon is started later, under the hard limit: a
    # daemon started again on the first node's home brings its sessions back.
    n, m = road.net(2)
    m.ok("node", "stop", timeout=60)
    bound = 300 if roadlib.SANITIZED else 120
    n.ok("install", "--dir", os.path.dirname(roadlib.VYN), "--no-path")
    marks = os.path.join(n.root, "marks")
    os.makedirs(marks)
    n.ok("node", "stop", timeout=60)
    n.start(preexec=open_files(1024))
    daemon = n.daemon_pid()
    base = fd_count(daemon)
    ids = [f"b{i}" for i in range(1, 151)]
    t = now()
    started = dict(zip(ids, side_by_side(lambda eid: bring_up_bash(n, eid), ids)))
    failed = {eid: r for eid, r in started.items() if r.code != 0}
    road.check(not failed, f"{len(failed)} of 150 starts failed under a soft limit of 1,024: "
                           f"{next(iter(failed.values()), None)!r}")
    pids = {eid: session_pid(r) for eid, r in started.items()}
    road.figure(f"150 hosted bash sessions started in {now() - t:.1f} s")
    per_session = (fd_count(daemon) - base) / 150
    marks_run(road, n, ids, marks, "a", bound)
    statuses_at_once(road, n)
    all_live(road, n, daemon, pids, "150 sessions, each sent a message, then 8 status calls")
    # A session's delivery holds a thread only while it types; at rest the
    # daemon's threads do not grow with its sessions.
    threads = wait_for("the daemon's threads at rest to be at most 40 for 150 live bash sessions",
                       lambda: (lambda t: t if t <= 40 else None)(thread_count(daemon)), 30, 0.2)
    road.figure(f"threads of the daemon at rest with 150 live bash sessions: {threads}")
    # The order check keeps a bounded few spools open, and lets a session's go when it ends.
    spools = fd_count(daemon, "spool.db")
    road.check(spools <= 3 * 32, f"the daemon keeps {spools} spool descriptors open for 150 endpoints")
    ended = ids[-10:]
    for eid in ended:
        n.ok("endpoint", "stop", eid)
    wait_for("the stopped sessions' spools closed",
             lambda: not any(fd_count(daemon, f"/qavery/{eid}/") for eid in ended), 30, 0.2)
    road.figure(f"descriptors of the daemon: {base} at start, {per_session:.1f} per hosted bash session, "
                f"{spools} for kept spools (3 per spool, at most 32 spools), 0 left by an endpoint once stopped")
    for eid in ended:
        del pids[eid]
    all_live(road, n, daemon, pids, "after 10 stops")

    # A hard limit of 1,024: the sessions that fit start, the rest are refused.
    n.ok("node", "stop", "--force", timeout=120)
    n = m
    n.ok("install", "--dir", os.path.dirname(roadlib.VYN), "--no-path")
    marks = os.path.join(n.root, "marks")
    os.makedirs(marks)
    n.start(preexec=open_files(1024, 1024))
    daemon = n.daemon_pid()
    pids = {}
    refusal = None
    for i in range(1, 201):
        eid = f"c{i}"
        res = bring_up_bash(n, eid)
        if res.code != 0:
            refusal = res
            break
        pids[eid] = session_pid(res)
    road.check(refusal is not None, "200 sessions started under a hard limit of 1,024")
    line = (refusal.err + refusal.out).strip()
    road.check(len(line.splitlines()) == 1 and "open-file limit of 1024" in line and "raise" in line,
               f"a start past the limit is not refused with one line naming it: {line!r}")
    again = bring_up_bash(n, "late")
    road.check(again.code != 0 and "open-file limit" in again.err + again.out,
               f"a second start past the limit: {again!r}")
    road.figure(f"under a hard limit of 1,024: {len(pids)} sessions fit; the next start: {line}")
    statuses_at_once(road, n)
    marks_run(road, n, [list(pids)[0], list(pids)[-1]], marks, "c", bound)
    all_live(road, n, daemon, pids, f"{len(pids)} sessions at the hard limit, after refused starts")


class IdleConnections:
    """`count` connections on a Unix socket that never say a word, each one the
    server closes replaced at once, until `close`: the server's descriptors
    stay spent and a new connection waits in its listen backlog."""

    def __init__(self, path, count):
        self.path, self.count = path, count
        self.stop = threading.Event()
        self.held = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        import selectors
        sel = selectors.DefaultSelector()
        conns = set()
        try:
            while not self.stop.is_set():
                while len(conns) < self.count and not self.stop.is_set():
                    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    try:
                        c.connect(self.path)
                    except OSError:
                        c.close()
                        break
                    conns.add(c)
                    sel.register(c, selectors.EVENT_READ)
                self.held = len(conns)
                # Woken by the server closing one; the bound only lets the stop be seen.
                for key, _ in sel.select(0.2):
                    sel.unregister(key.fileobj)
                    conns.discard(key.fileobj)
                    key.fileobj.close()
        finally:
            for c in conns:
                c.close()
            sel.close()

    def close(self):
        self.stop.set()
        self.thread.join()


@road
def road_once_short_of_descriptors(road):
    """A user with many agents on a machine short of descriptors: a daemon
    started from a shell whose open-file limit is 256 hosts 20 bash sessions
    while 3,000 idle connections wait on its broker socket for 30 s, so its
    accepts pause and a send's request waits past the send's own wait. Each of
    5 one-line sends runs exactly once, whichever of its request, its nudge and
    the daemon's drain reaches the session first."""
    (n,) = road.net(1)
    if roadlib.SANITIZED:
        # A sanitized daemon checks an object's type, the first time it
        # meets its kind, through a pipe: with every descriptor spent it gets
        # none and ends itself. The build's own test holds the same on a
        # net-less daemon; the road is the release build's.
        road.figure("once short of descriptors: not run on a sanitized build")
        return
    n.ok("install", "--dir", os.path.dirname(roadlib.VYN), "--no-path")
    n.ok("node", "stop", timeout=60)
    n.start(preexec=open_files(256, 256))
    bound = 120
    ids = [f"o{i}" for i in range(1, 21)]
    started = side_by_side(lambda eid: bring_up_bash(n, eid), ids)
    failed = [r for r in started if r.code != 0]
    road.check(not failed, f"{len(failed)} of 20 starts failed under a limit of 256: {failed[:1]!r}")
    marks = os.path.join(n.root, "marks")
    os.makedirs(marks)
    marks_run(road, n, ids, marks, "w", bound)
    rundir = os.path.join(n.runtime, "vyn")
    sockets = [f for f in os.listdir(rundir) if f.startswith("vyn-daemon-broker-")]
    road.check(len(sockets) == 1, f"the broker socket in {rundir}: {sockets}")
    log = os.path.join(n.root, "runs.log")
    targets = ids[:5]
    t = now()
    idle = IdleConnections(os.path.join(rundir, sockets[0]), 3000)
    try:
        wait_for("3,000 idle connections on the broker socket", lambda: idle.held >= 3000, 60, 0.1)
        sent = side_by_side(lambda i: n.vyn("send", targets[i], "--from", "road",
                                            input=f"echo M{i + 1} >> {log}\n", timeout=120),
                            range(len(targets)), workers=len(targets))
        words = [((r.err + r.out).strip().splitlines() or ["?"])[-1] for r in sent]
        road.check(all(r.code == 0 for r in sent), f"sends refused while accepts pause: {sent!r}")
        # The connections are held for 30 s in all, as the user's flood held them.
        time.sleep(max(0.0, 30 - (now() - t)))
    finally:
        idle.close()
    let_go = now()
    wait_for("each message run", lambda: all(f"M{i + 1}" in lines_run(log) for i in range(len(targets))),
             bound, 0.3)
    after = now() - let_go
    # A copy still to be typed has been by the time a last command sent to
    # its shell, now that the backlog has gone, has run.
    for eid in targets:
        n.ok("send", eid, "--from", "road", input=f"echo END-{eid} >> {log}\n", timeout=120)
    wait_for("the last commands run", lambda: all(f"END-{eid}" in lines_run(log) for eid in targets), bound, 0.3)
    runs = [lines_run(log).count(f"M{i + 1}") for i in range(len(targets))]
    road.figure(f"5 one-line sends into 20 hosted bash sessions at an open-file limit of 256, with 3,000 idle "
                f"broker connections held 30 s: runs per message {runs} ({', '.join(words)}), the last "
                f"run {after:.1f} s after the connections were let go")
    road.check(runs == [1] * len(targets), f"each message once: runs {runs}\n" + n.log_text()[-3000:])


def lines_run(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


@road
def road_long_messages(road):
    """A message of 5,000 command lines and one of a 2 MB line, sent from a to
    the shipped bash adapter's session on b: each line runs exactly once (the
    shell's own appends count them) and the 2 MB line runs whole. Then long
    lines back to back, each taken and run whole, and a message the session
    takes in part, which a hears was not delivered."""
    a, b = paired(road, 2)
    b.ok("install", "--dir", os.path.dirname(roadlib.VYN), "--no-path")
    b.ok("endpoint", "create", "bot", "--adapter", "bash", "--subnet", "lab")
    b.ok("endpoint", "start", "bot")
    wait_for("bot in a's registry", lambda: listed_at(a, "bot", b), 90, 0.3)
    target = f"bot@{b.id[:8]}"
    log = os.path.join(b.root, "lines.log")
    count = 5000
    body = "".join(f"echo L{i} >> {log}\n" for i in range(count))
    t = now()
    res = a.vyn("send", target, "--from", "alice", input=body, timeout=120)
    road.check(res.code == 0, f"the 5,000-line send was not taken: {res!r}")
    wait_for("5,000 lines run on b", lambda: len(lines_run(log)) >= count, 180, 0.5)
    road.figure(f"5,000 lines from a to a hosted bash on b, sent to the last line run: {now() - t:.1f} s")
    time.sleep(3)  # a retyping would show by now
    seen = {}
    for line in lines_run(log):
        seen[line] = seen.get(line, 0) + 1
    twice = [k for k, v in seen.items() if v > 1]
    never = [i for i in range(count) if f"L{i}" not in seen]
    road.check(not twice and not never and len(seen) == count,
               f"each line once: {len(twice)} ran more than once (e.g. {twice[:3]}), {len(never)} never "
               f"(e.g. {never[:3]}), {len(seen)} distinct")

    # A 2 MB line that writes itself into a file: what ran is checked whole.
    written = os.path.join(b.root, "long")
    text = numbered_text(2 * 1024 * 1024)
    t = now()
    res = a.vyn("send", target, "--from", "alice", input=f"printf %s '{text}' > {written}\n", timeout=120)
    said = res.err + res.out
    # Well within what a hosted session takes: typed whole, never refused.
    road.check(res.code == 0 and "INJECT_PARKED" not in said, f"the 2 MB line was not taken: {res!r}")
    if res.code == 0:
        wait_for("the 2 MB line run on b", lambda: file_size(written) >= len(text), 180, 0.5)
        road.figure(f"a 2 MB line from a to a hosted bash on b, to its command run: {now() - t:.1f} s")
        road.check(read_text(written) == text,
                   f"the 2 MB line ran with other bytes: {file_size(written)} of {len(text)}")

    # Long lines back to back, as a script sends them: each one is taken and
    # runs whole.
    texts = [numbered_text(65_500 + i * 5_950) for i in range(12)]
    files = [os.path.join(b.root, f"m{i}") for i in range(len(texts))]
    refused = []
    t = now()
    for i, (text, path) in enumerate(zip(texts, files)):
        res = a.vyn("send", target, "--from", "alice", input=f"printf %s '{text}' > {path}\n", timeout=120)
        if res.code != 0 or "INJECT_PARKED" in res.err + res.out:
            refused.append((i, (res.err or res.out).strip().splitlines()[-1:]))
    road.check(not refused, f"long lines not taken: {refused}")
    wait_for("the last long line run on b", lambda: file_size(files[-1]) >= len(texts[-1]), 120, 0.3)
    road.figure(f"12 lines of 65,500-131,000 bytes sent back to back from a, to the last run on b: {now() - t:.1f} s")
    time.sleep(1)
    cut = [i for i, (text, path) in enumerate(zip(texts, files)) if read_text(path) != text]
    road.check(not cut, f"long lines not run whole: {cut} "
                        f"({[file_size(files[i]) for i in cut]} of {[len(texts[i]) for i in cut]} bytes)")

    # A message the session takes in part and stops: its first line ends the
    # shell. a is told it was not delivered, with the id to look it up by.
    parked_log = os.path.join(b.root, "parked.log")
    body = "exit\n" + "".join(f"echo P{i} >> {parked_log}\n" for i in range(3000))
    res = a.vyn("send", target, "--from", "alice", input=body, timeout=120)
    said = res.err + res.out
    road.check(res.code == 1, f"a part-typed message from another node exited {res.code}: {res!r}")
    road.check(re.search(r"INJECT_PARKED:bot@\S+: (typed in part and stopped|stopped before it was typed whole) "
                         r".* never typed again "
                         r"\(vyn msg show [A-Z2-9]+\)", said) is not None,
               f"a part-typed message from another node not reported parked: {said!r}")
    road.check("SENT" not in said, f"a part-typed message from another node reported sent: {said!r}")


# How a program of each shipped adapter writes a word into a file.
WRITE_WORD = {
    "bash": lambda path, word: f"echo {word} > {path}",
    "python": lambda path, word: f"open('{path}','w').write('{word}')",
}


@road
def road_persons_line(road):
    """A person at a hosted prompt, typing through `vyn rc` into the shipped
    bash and python adapters, has half a command typed when a message is sent:
    the send says it waits for the person's line and is queued, not sent.
    Then the person enters the line: their command and the message each run
    exactly as written, theirs first. Keys typed right after an Enter (with
    the prompt's report on time, and a second late) and keys typed while a
    raw-mode front end works are the person's next line in the same way."""
    (n,) = road.net(1)
    n.ok("install", "--dir", os.path.dirname(roadlib.VYN), "--no-path")
    for adapter, write in WRITE_WORD.items():
        eid = f"pl-{adapter}"
        n.ok("endpoint", "create", eid, "--adapter", adapter)
        n.ok("endpoint", "start", eid, timeout=120)
        marker = os.path.join(n.home, "qavery", eid, ".idle")
        wait_for(f"{eid} idle", lambda: os.path.exists(marker), 60, 0.1)
        out = os.path.join(n.root, f"pl-{adapter}")
        os.makedirs(out)
        theirs, message = write(os.path.join(out, "u"), "A"), write(os.path.join(out, "s"), "S")
        rc = n.terminal("rc", eid)
        rc.expect(r"[$#]|>>>", 60)
        rc.send(theirs)
        rc.expect(re.escape(theirs[-4:]), 30)
        res = n.vyn("send", eid, input=message + "\n", timeout=60)
        said = res.err + res.out
        road.check(res.code == 0, f"{adapter}: a send while the person types failed: {res!r}")
        road.check("SENT" not in said and f"QUEUED:{eid}" in said,
                   f"{adapter}: a message typed onto the person's line was reported sent: {said!r}")
        waits = said.find(f"WAITS_FOR_LINE:{eid}")
        road.check(0 <= waits < said.find(f"QUEUED:{eid}"),
                   f"{adapter}: no line saying it waits for the person's line before QUEUED: {said!r}")
        road.check(not os.listdir(out), f"{adapter}: something ran before the person's Enter: {os.listdir(out)}")
        t = now()
        rc.send("\r")
        wait_for(f"{adapter}: both commands run", lambda: sorted(os.listdir(out)) == ["s", "u"], 60, 0.05)
        road.figure(f"{adapter}: the person's Enter to the waiting message run: {ms(now() - t)}")
        want = {"u": "A", "s": "S"} if adapter == "python" else {"u": "A\n", "s": "S\n"}
        wait_for(f"{adapter}: both files written", lambda: all(read_text(os.path.join(out, f)) == w
                                                                 for f, w in want.items()), 30, 0.05)
        time.sleep(1)  # a command nobody sent would show by now
        road.check(sorted(os.listdir(out)) == ["s", "u"], f"{adapter}: other files written: {os.listdir(out)}")

    def copy_adapter(name, change):
        copy = os.path.join(n.root, name)
        shutil.copytree(os.path.join(n.home, "adapters", "_shipped", "bash"), copy)
        edit_file(os.path.join(copy, "manifest.toml"), 'name = "bash"', f'name = "{name}"')
        change(copy)
        n.ok("adapter", "add", copy)

    def bring_up(eid, adapter):
        n.ok("endpoint", "create", eid, "--adapter", adapter)
        n.ok("endpoint", "start", eid, timeout=120)
        marker = os.path.join(n.home, "qavery", eid, ".idle")
        wait_for(f"{eid} idle", lambda: os.path.exists(marker), 60, 0.1)
        return marker

    def stamp(marker):
        try:
            return os.stat(marker).st_mtime_ns
        except OSError:
            return None

    def waits(eid, message, what):
        res = n.vyn("send", eid, input=message + "\n", timeout=60)
        said = res.err + res.out
        road.check(res.code == 0 and "SENT" not in said and f"QUEUED:{eid}" in said,
                   f"{what}: a message typed onto the person's line was reported sent: {said!r}")
        road.check(0 <= said.find(f"WAITS_FOR_LINE:{eid}") < said.find(f"QUEUED:{eid}"),
                   f"{what}: no line saying it waits for the person's line before QUEUED: {said!r}")

    # Keys typed right after an Enter, in a write of their own, are the start
    # of the person's next line, with the shipped bash and with a copy whose
    # prompt report lands a second late (as from a daemon short of descriptors).
    copy_adapter("slowbash", lambda copy: edit_file(os.path.join(copy, "session.bashrc"),
                                                    '"$__vyn_bin" api state idle',
                                                    'sleep 1; "$__vyn_bin" api state idle'))
    for adapter in ("bash", "slowbash"):
        eid = f"ae-{adapter}"
        marker = bring_up(eid, adapter)
        out = os.path.join(n.root, eid)
        os.makedirs(out)
        theirs = f"echo P > {out}/f"
        rc = n.terminal("rc", eid)
        rc.expect(r"[$#]", 60)
        before = stamp(marker)
        rc.send("true\r")
        if adapter == "slowbash":
            # The prompt is back (the line editor reads keys), its report not yet.
            rc.expect(r"true\r\n[^\n]*[$#]", 30)
            road.check(stamp(marker) in (None, before), f"{eid}: the prompt's report came before the person's keys")
        rc.send(theirs)
        rc.expect(re.escape(theirs), 30)
        wait_for(f"{eid}'s prompt report", lambda: stamp(marker) not in (None, before), 30, 0.01)
        waits(eid, f"touch {out}/g", eid)
        road.check(not os.listdir(out), f"{eid}: something ran before the person's Enter: {os.listdir(out)}")
        rc.send("\r")
        wait_for(f"{eid}: both commands run", lambda: sorted(os.listdir(out)) == ["f", "g"] and
                 read_text(os.path.join(out, "f")) == "P\n", 60, 0.05)

    # Agents' own front ends read raw keys all the time, of every shape
    # (tests/fronts/front_end.py): what the person types while one works (an
    # Escape, a cursor move, a wide character among it) is their next line,
    # wherever the front end draws it, and a message waits for it.
    shapes = {
        "cursor": "--reads-while-working",
        "frame": "--shape frame --reads-while-working",
        "alt": "--shape alt --reads-while-working",
        "deaf": "",
        "early": "--report-first",
    }
    for shape, flags in shapes.items():
        eid = f"fe-{shape}"
        got = os.path.join(n.root, f"front-got-{shape}")
        copy_adapter(f"front-{shape}", lambda copy: edit_file(
            os.path.join(copy, "manifest.toml"), 'command = "bash --rcfile {adapter_dir}/session.bashrc -i"',
            f'command = "python3 {FRONT_END} {got} 1.0 {flags}"'))
        marker = bring_up(eid, f"front-{shape}")
        rc = n.terminal("rc", eid)
        rc.expect("front>" if shape in ("cursor", "deaf", "early") else "ready", 60)
        before = stamp(marker)
        rc.send("first\r")
        wait_for(f"{eid} busy", lambda: read_text(got) == "first\n", 30, 0.01)
        # While it works: Escape, then text with a cursor move and a wide character.
        rc.send("\x1bHA\x1b[DX\x1b[C\u6f22Z")
        wait_for(f"{eid} idle again", lambda: stamp(marker) not in (None, before), 30, 0.01)
        rc.expect("\u6f22Z", 30)
        waits(eid, "MSGA", f"the {shape} front end")
        road.check(read_text(got) == "first\n", f"{eid} got {read_text(got)!r} before the Enter")
        t = now()
        rc.send("\r")
        wait_for(f"{eid}: the person's line, then the message",
                 lambda: read_text(got) == "first\nHXA\u6f22Z\nMSGA\n", 30, 0.02)
        road.figure(f"the {shape} front end: the person's Enter to the waiting message typed: {ms(now() - t)}")

    # A full-screen program left with its own key (less, then q): the shell's
    # empty prompt takes mail at once, and a half line the person starts
    # there holds the next message until their Enter.
    marker = bring_up("fs-bash", "bash")
    out = os.path.join(n.root, "fs-bash")
    os.makedirs(out)
    page = os.path.join(out, "page.txt")
    with open(page, "w") as f:
        f.write("a page of text\n")
    rc = n.terminal("rc", "fs-bash")
    rc.expect(r"[$#]", 60)
    for round_ in range(2):
        wait_for("fs-bash idle", lambda: os.path.exists(marker), 30, 0.01)
        rc.send(f"less {page}\r")
        rc.expect("a page of text", 30)
        wait_for("fs-bash busy in less", lambda: not os.path.exists(marker), 30, 0.01)
        rc.send("q")
        wait_for("fs-bash's prompt after less", lambda: os.path.exists(marker), 30, 0.01)
        if round_ == 0:
            theirs = f"echo P > {out}/p"
            rc.send(theirs)
            rc.expect(re.escape(theirs[-4:]), 30)
            waits("fs-bash", f"touch {out}/m", "a half line after less and q")
            road.check(sorted(os.listdir(out)) == ["page.txt"], f"ran before the Enter: {os.listdir(out)}")
            rc.send("\r")
            wait_for("fs-bash: both commands run", lambda: sorted(os.listdir(out)) == ["m", "p", "page.txt"] and
                     read_text(os.path.join(out, "p")) == "P\n", 60, 0.05)
        else:
            res = n.vyn("send", "fs-bash", input=f"touch {out}/s\n", timeout=60)
            said = res.err + res.out
            road.check(res.code == 0 and "WAITS_FOR_LINE" not in said,
                       f"a message after less and q, nothing typed, was held: {said!r}")
            wait_for("fs-bash: the message run", lambda: os.path.exists(os.path.join(out, "s")), 30, 0.05)


def edit_file(path, was, now_text):
    with open(path) as f:
        text = f.read()
    if was not in text:
        raise RoadFailed(f"{path} holds no {was!r}")
    with open(path, "w") as f:
        f.write(text.replace(was, now_text, 1))


# Agents' own front ends, of every shape: one program the end-to-end tests share.
FRONT_END = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fronts", "front_end.py")


def numbered_text(size):
    """A text whose every stretch differs from its neighbours, so a line that
    lost its middle writes other bytes, not just fewer."""
    out, i = [], 0
    total = 0
    while total < size:
        piece = f"{i}Q"
        out.append(piece)
        total += len(piece)
        i += 1
    return "".join(out)[:size]


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


# What a daemon may grow by while a hosted session's translation program
# prints commands without end: the unread commands it holds back (32 MiB of
# them) and what their typing costs, with room for the allocator (a sanitized
# build keeps what it freed a while, and pads what it holds).
FLOOD_RSS_GROWTH_MIB = 160


FLOOD_RSS_GROWTH_SANITIZED_MIB = 640


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def misbehaving_bash(node, name, script):
    """A copy of the shipped bash adapter whose `translate` is `script`, added
    to the node as `name`; the shipped program stays beside it."""
    shipped = os.path.join(os.path.dirname(os.path.dirname(roadlib.VYN)), "share", "vyn", "adapters", "bash")
    copy = os.path.join(node.root, name)
    shutil.copytree(shipped, copy)
    path = os.path.join(copy, "manifest.toml")
    with open(path) as f:
        manifest = f.read().replace('name = "bash"', f'name = "{name}"', 1)
    with open(path, "w") as f:
        f.write(manifest)
    os.rename(os.path.join(copy, "translate"), os.path.join(copy, "translate.shipped"))
    with open(os.path.join(copy, "translate"), "w") as f:
        f.write(script)
    os.chmod(os.path.join(copy, "translate"), 0o755)
    node.ok("adapter", "add", copy)
    return copy


@road
def road_flooding_translate(road):
    """An adapter author's copy of the bash adapter whose translation program
    prints text commands for ever: the daemon's memory stays within a bound
    while it floods, each message sent meanwhile is kept (queued, or parked
    when the flood was typed before it) and never answered SENT, the endpoint
    is shown failed, and once the program is mended and the session started
    again the queued messages run, each once."""
    (n,) = road.net(1)
    n.ok("install", "--dir", os.path.dirname(roadlib.VYN), "--no-path")
    copy = misbehaving_bash(n, "bashflood", "#!/bin/sh\nexec yes '{\"type\":\"text\",\"text\":\"y\"}'\n")
    n.ok("endpoint", "create", "fl", "--adapter", "bashflood")
    n.vyn("endpoint", "start", "fl", timeout=120)
    daemon = n.daemon_pid()
    base = rss_mib(daemon)
    samples, stop = [], threading.Event()

    def sample():
        while not stop.is_set():
            try:
                samples.append(rss_mib(daemon))
            except (OSError, StopIteration):
                return
            stop.wait(0.1)
    sampler = threading.Thread(target=sample)
    sampler.start()
    log = os.path.join(n.root, "flood.log")
    answers = []
    t = now()
    try:
        for i in range(6):
            res = n.vyn("send", "fl", "--from", "alice", input=f"echo F{i} >> {log}\n", timeout=120)
            answers.append(res.err + res.out)
        # Past the sends, a program the last of them rebuilt may flood on
        # until its budget ends it: sampled a while longer.
        stop.wait(15)
    finally:
        stop.set()
        sampler.join()
    most = max(samples) if samples else base
    road.figure(f"daemon resident while a translation program floods: {base:.0f} MiB at rest, "
                f"{most:.0f} MiB at most over {now() - t:.0f} s of 6 sends ({len(samples)} samples)")
    bound = FLOOD_RSS_GROWTH_SANITIZED_MIB if roadlib.SANITIZED else FLOOD_RSS_GROWTH_MIB
    road.check(most - base <= bound, f"the daemon grew {most - base:.0f} MiB while the program flooded (bound {bound})")
    said = [a for a in answers if "SENT:fl" in a]
    road.check(not said, f"{len(said)} of 6 sends answered SENT through a flooding program: {said[:1]!r}")
    kept = [a for a in answers if "QUEUED:fl" in a or "INJECT_PARKED:fl" in a or "parked" in a.lower()]
    road.check(len(kept) == 6, f"only {len(kept)} of 6 sends kept their message: {answers!r}")
    listed = n.vyn("endpoint", "list")
    road.check("fl: its translation program failed" in listed.out + listed.err,
               f"the flooding program not shown failed: {listed.out + listed.err!r}")

    # Mended and started again: what waited runs, once each.
    os.replace(os.path.join(copy, "translate.shipped"), os.path.join(copy, "translate"))
    queued = [i for i, a in enumerate(answers) if "QUEUED:fl" in a]
    # A message answered QUEUED that a drain then took into the flooding
    # program's line is parked, kept and never typed again, as one taken at
    # its send is: its body is found by the id the daemon named.
    daemon_log = n.read(os.path.join(n.home, "logs", "daemon.stderr.log"))
    parked = set()
    for mid in re.findall(r"INJECT_PARKED:fl: .*\(vyn msg show (\w+)\)", daemon_log):
        shown = n.vyn("msg", "show", mid)
        parked.update(int(x) for x in re.findall(r"echo F(\d) ", shown.out))
    n.ok("endpoint", "stop", "fl")
    n.vyn("endpoint", "start", "fl", timeout=120)
    want = [f"F{i}" for i in queued if i not in parked]
    wait_for("the queued messages run once the program is mended",
             lambda: sorted(lines_run(log)) == sorted(want) or None, 90, 0.3)
    time.sleep(2)  # a retyping would show by now
    road.check(sorted(lines_run(log)) == sorted(want),
               f"after the mend ran {lines_run(log)}, wanted each of {want} once")
