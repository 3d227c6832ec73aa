"""Roads of faults on one network: a node's daemon or brain killed under
sends, a daemon caught starting, the link partitioned, lossy or delayed,
an address that changes, and what a send across nodes costs."""

import os
import re
import signal
import subprocess
import threading
import time

import roadlib
import roadnet
from roadlib import now, wait_for
from roadsteps import (NOT_CONFIRMED, gone, last_line, listen, median, ms, numbered_sends, paired, reach_again,
                       received, road, round_trip, secs_text, send, sends_across, taken_across, tally, with_listener)


def command_line(pid):
    try:
        return open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return None


def find_procs(node, word):
    """Pids of the node's processes whose command line holds `word`."""
    out = []
    for pid in roadnet.sh("ip", "netns", "pids", node.host.ns, check=False).split():
        cmd = command_line(pid)
        if cmd is not None and word in cmd:
            out.append(int(pid))
    return out


def kill_found(pid, word):
    """SIGKILL to a pid `find_procs` listed, only while its command line still
    holds `word`: the pid may have ended and passed on since it was listed."""
    return roadnet.kill_if(pid, lambda p: word in (command_line(p) or ""))


@road
def road_daemon_kill(road):
    a, b, c = paired(road)
    p = with_listener(road, [a, b, c])
    ok, _, _ = numbered_sends(a, "bob", "before", 3)
    road.check(len(ok) == 3, "sends before the kill failed")
    pid = b.daemon_pid()
    road.check(pid, "no daemon pid")
    os.kill(pid, signal.SIGKILL)
    p.kill()
    t = now()
    # The user starts the node and the listener again.
    b.start()
    p = listen(b, "bob")
    back = now() - t
    bound = road.recovery_bound(5)
    recovery, tries = reach_again(road, a, "bob", "after the daemon's kill -9", bound)
    # The delivered send's end, not only its start: a send that waited out a
    # connection left from the node's last run counts all of its wait.
    delivered = now() - t if recovery is not None else None
    road.figure(f"daemon kill -9: listener back in {ms(back)}; first send delivered {secs_text(recovery, bound)} "
                f"after ({tries} tries), {secs_text(delivered, bound)} after the restart")
    road.within(delivered, 5, "a restarted node is reachable within 5 s")
    ok, bad, secs = numbered_sends(a, "bob", "after", 10)
    wait_for("the sends after recovery", lambda: len([1 for f, _ in received(b, p) if f == "after"]) >= len(ok),
             30, 0.2)
    lost, dup, _, lied = tally(ok, bad, received(b, p), "after")
    road.figure(f"after recovery: {len(ok)} of 10 delivered, median send {ms(median(secs))}")
    road.check(len(ok) == 10 and lost == dup == lied == 0,
               f"sends after recovery: {len(ok)} of 10 accepted, {lost} lost, {dup} duplicated, "
               f"{lied} refused yet delivered")
    kills_under_sends(road, a, b, [p])


def guard_held(node):
    """Whether a daemon holds the node's home: only a daemon locks daemon.lock exclusively."""
    import fcntl
    try:
        fd = os.open(os.path.join(node.home, "daemon.lock"), os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def caught_starting(road, node, old_pid):
    """Starts the node's daemon again and pauses it (SIGSTOP) once it holds
    the home and before it serves (daemon.pid still names `old_pid`, which
    it writes just before its sockets open): the pid paused, or None when
    every try found it serving already."""
    for _ in range(5):
        starter = node.spawn("node", "start")
        pid = None
        deadline = now() + 30
        while now() < deadline and pid is None:
            pid = next((x for x in find_procs(node, "daemon run") if x != old_pid), None)
        road.check(pid, f"no daemon started on {node.name}")
        os.kill(pid, signal.SIGSTOP)
        # Let it on a slice at a time until it holds the home, and a few
        # slices more: not paused in the instant between its hold and what
        # it does at once with it.
        slices = 0
        while slices < 3 and node.daemon_pid() == old_pid and not gone(pid):
            os.kill(pid, signal.SIGCONT)
            time.sleep(0.001)
            os.kill(pid, signal.SIGSTOP)
            if guard_held(node):
                slices += 1
        if guard_held(node) and node.daemon_pid() == old_pid:
            starter.kill()
            starter.wait()
            return pid
        road.log(f"the daemon {pid} was serving before it was caught starting: again")
        os.kill(pid, signal.SIGCONT)
        starter.wait(60)
        now_pid = node.daemon_pid()
        os.kill(now_pid, signal.SIGKILL)
        wait_for("the daemon's end", lambda: not guard_held(node), 30, 0.05)
        old_pid = now_pid
    return None


@road
def road_send_while_daemon_starts(road):
    """A send while the node's daemon, killed -9, is being started again: the
    new daemon holds the home and does not answer yet. The send waits for it
    as for a daemon it started itself, and once it answers goes on as usual;
    one that does not answer within the start window is told the daemon is
    starting, never that every connection is taken."""
    a, = road.net(1)
    old = a.daemon_pid()
    os.kill(old, signal.SIGKILL)
    wait_for("the killed daemon's end", lambda: not guard_held(a), 30, 0.05)
    pid = caught_starting(road, a, old)
    road.check(pid, "the restarted daemon was never caught before it served")
    try:
        stuck = send(a, "nobody", "ann", "while the daemon starts", timeout=40)
    finally:
        os.kill(pid, signal.SIGCONT)
    road.figure(f"a send while the daemon starts and stays paused: {ms(stuck.secs)}, exit {stuck.code}, "
                f"{last_line(stuck)!r}")
    road.check(stuck.code == 1 and "starting" in last_line(stuck) and "connection" not in stuck.err,
               f"a send before a starting daemon that never answers: it says the daemon is starting: {stuck!r}")
    # Serving: it names itself in daemon.pid as its sockets open, and answers.
    wait_for("the daemon serving", lambda: a.daemon_pid() == pid and a.vyn("node", "status", timeout=30).code == 0,
             30, 0.1)
    old = pid
    os.kill(old, signal.SIGKILL)
    wait_for("the killed daemon's end", lambda: not guard_held(a), 30, 0.05)
    pid = caught_starting(road, a, old)
    road.check(pid, "the restarted daemon was never caught before it served")
    let_go = threading.Timer(1.0, lambda: os.kill(pid, signal.SIGCONT))
    let_go.start()
    try:
        waited = send(a, "nobody", "ann", "while the daemon starts", timeout=40)
    finally:
        let_go.join()
    road.figure(f"a send while the daemon starts, let on after 1 s: {ms(waited.secs)}, exit {waited.code}, "
                f"{last_line(waited)!r}")
    road.check(waited.code == 1 and last_line(waited) == "NO_PERCH:nobody is not listening",
               f"a send before a starting daemon waits for it and gets its answer: {waited!r}")


def shown_ids(node, p, sender):
    """The (msg-id, body) of each message from `sender` a listener printed, in order."""
    out = []
    for attrs, body in re.findall(r'<EVENT type="msg" ([^>]*)>(.*?)</EVENT>', node.read(p.path), re.S):
        who = re.search(r'\bfrom="([^"]*)"', attrs)
        mid = re.search(r'\bmsg-id="([^"]*)"', attrs)
        if who and who.group(1) == sender:
            out.append((mid.group(1) if mid else None, body.strip()))
    return out


def stop_listener(p):
    """A listener stopped with Ctrl-C, killed if it has not ended in 10 s."""
    p.send_signal(signal.SIGINT)
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


# b's answers to a held on the way out: a message's receipt never reaches its sender.
ANSWERS_HELD = """
table inet roadanswer {{
  chain output {{ type filter hook output priority 0; ip daddr {addr} drop; }}
}}"""


def kills_under_sends(road, a, b, listeners):
    """One sender sends back to back while b's daemon is killed and the user
    starts it and the listener again each time: once at a moment of the
    road's choosing; once, on either build, the instant its listener has
    shown a message whose answer b's host holds on the way out, so the
    sender, which never heard it, retries the operation on the daemon the
    user started again; on a sanitized build once more the instant the
    listener has shown a message and before the receiver records the
    operation (a test valve of the receiver). Deliveries are counted at the
    listeners by message id: none twice, and every send that said it was
    delivered is there. Exit codes only say what the sender was told; no
    send waits past the bound of one QUIC operation, however many tries it
    takes."""
    codes = {}
    secs = {}
    stop = threading.Event()
    go = threading.Event()  # cleared: the sender pauses between sends
    idle = threading.Event()  # set while the sender pauses
    go.set()

    def sender():
        i = 0
        while not stop.is_set():
            if not go.is_set():
                idle.set()
                go.wait(1)
                continue
            idle.clear()
            res = send(a, "bob", "during", f"during {i}", timeout=60)
            codes[i], secs[i] = res.code, res.secs
            i += 1

    def shown():
        return [x for q in listeners for x in shown_ids(b, q, "during")]

    def running_daemon():
        pid = b.daemon_pid()
        return (pid, roadnet.proc_start_time(pid)) if pid else None

    # The daemon each start left running, as it was then: daemon.pid outlives
    # a daemon the valve killed, and its pid may be another process's since.
    daemon = [running_daemon()]

    def restart(env=None, killed=None):
        if daemon[0]:
            pid, started = daemon[0]
            roadnet.kill_if(pid, lambda p: started is not None and roadnet.proc_start_time(p) == started)
        if killed:
            killed()
        # The user stops the listener as one does, with Ctrl-C: it ends once
        # what it printed is recorded as shown. Killed outright an instant
        # after it printed a message, it could not have known it showed it,
        # and a listener started again shows it once more (a message is
        # never lost for being shown twice).
        stop_listener(listeners[-1])
        saved = dict(b.env)
        b.env.update(env or {})
        try:
            b.start()
        finally:
            b.env = saved
        daemon[0] = running_daemon()
        listeners.append(listen(b, "bob"))

    th = threading.Thread(target=sender)
    th.start()
    try:
        wait_for("sends shown before the first kill", lambda: len(shown()) >= 3, 60, 0.1)
        restart()
        at = len(shown())
        wait_for("sends shown after the first restart", lambda: len(shown()) >= at + 2, 60, 0.1)
        # The valve's kill must meet a send's first try, so that its retry
        # (once the sender finds the connection dead) reaches the daemon the
        # user started again: the sends that met the first kill end first.
        # The valve is a test seam, which only the sanitized build has.
        if roadlib.SANITIZED:
            go.clear()
            wait_for("the sender between two sends", idle.is_set, 90, 0.05)
            restart({"VYN_TEST_WAN_RECEIVE_KILL_AT": "delivered"})
            armed = daemon[0][0] if daemon[0] else None
            at = len(shown())
            go.set()
            wait_for("the daemon's death once its listener showed a message", lambda: gone(armed), 60, 0.05)
            road.check(len(shown()) > at, "the valve killed the daemon before its listener showed anything")
        restart()
        at = len(shown())
        wait_for("sends shown after the restart", lambda: len(shown()) >= at + 3, 60, 0.1)
        # The answer held: the listener shows the message, the sender hears
        # nothing, and the kill comes before the hold ends. The sender's
        # retry then meets the daemon started again, which has the message
        # recorded; a receiver that forgot it would show it twice.
        go.clear()
        wait_for("the sender between two sends", idle.is_set, 90, 0.05)
        b.host.nft(ANSWERS_HELD.format(addr=a.host.addr))
        held_from = len(codes)
        at = len(shown())
        go.set()

        def unhold():
            roadnet.sh("ip", "netns", "exec", b.host.ns, "nft", "delete", "table", "inet", "roadanswer", check=False)

        try:
            wait_for("a message shown whose answer is held", lambda: len(shown()) > at, 60, 0.005)
        finally:
            restart(killed=unhold)
        wait_for("the send whose answer was held", lambda: held_from in codes, 60, 0.05)
        road.figure(f"kill -9 once the listener showed a message whose answer was held: its send exited "
                    f"{codes[held_from]} after {secs[held_from]:.2f} s")
        at = len(shown())
        wait_for("sends shown after the last restart", lambda: len(shown()) >= at + 3, 60, 0.1)
    finally:
        stop.set()
        go.set()
        th.join()
    time.sleep(2)
    got = shown()
    by_id = {}
    for mid, body in got:
        by_id.setdefault(mid or body, []).append(body)
    twice = {k: v for k, v in by_id.items() if len(v) > 1}
    bodies = {body for _, body in got}
    lost = [i for i, code in codes.items() if code == 0 and f"during {i}" not in bodies]
    tally_codes = {}
    for code in codes.values():
        tally_codes[code] = tally_codes.get(code, 0) + 1
    road.figure(f"two kills -9 of the daemon under back-to-back sends: {len(codes)} sent, exits {tally_codes}, "
                f"{len(by_id)} messages shown, {len(twice)} shown twice, {len(lost)} said delivered yet not shown")
    road.check(not twice, f"a message shown twice across the kills (msg-id: bodies): {twice}")
    road.check(not lost, f"sends that exited 0 and were never shown: {lost}")
    # The tries of one send share the QUIC bound (10 s); a second of slack
    # for the command itself.
    longest = max(secs.values())
    road.figure(f"the longest send across the kills: {longest:.2f} s")
    road.check(longest <= (roadlib.FAULT_BOUND if roadlib.SANITIZED else 11),
               f"a send across the kills waited {longest:.2f} s, past the 10 s bound of one QUIC operation")


@road
def road_brain_kill(road):
    a, b = paired(road, 2)
    with_listener(road, [a, b])
    brains = find_procs(b, "brain")
    road.check(brains, f"no brain process on b: {find_procs(b, '')}")
    # A process listed here may have ended before its kill (a short-lived
    # one whose command line names the brain): only one still there counts.
    killed = sum(1 for pid in brains if kill_found(pid, "brain"))
    road.check(killed, f"every brain process on b ended before its kill: {brains}")
    t = now()
    wait_for("a new brain", lambda: [x for x in find_procs(b, "brain") if x not in brains], 60, 0.1)
    road.figure(f"brain kill -9: a new brain in {ms(now() - t)}")
    recovery, tries = reach_again(road, a, "bob", "after the brain's kill -9")
    road.check(recovery is not None, "no send got through after the brain came back")
    road.figure(f"brain kill -9: first send delivered {secs_text(recovery)} after ({tries} tries)")
    ok, _, _ = numbered_sends(a, "bob", "after", 5)
    road.check(len(ok) == 5, "sends after the brain came back failed")


def brain_pids(node):
    return find_procs(node, " brain --generation")


def kill_brain(road, node):
    """Kills -9 the node's running brain: the pid killed."""
    pids = brain_pids(node)
    road.check(pids, f"no brain process on {node.name}")
    for pid in pids:
        kill_found(pid, " brain --generation")
    return pids


@road
def road_brain_backoff(road):
    """The receiving node's brain is killed -9 each time the next one comes,
    so its supervisor's respawn back-off doubles past the sender's 30 s reply
    wait (to 32 s), while one sender sends several messages a moment apart
    to a listener there, all of them waiting together: each send waits until
    the next brain hands its message on and ends 0, and the listener shows
    every message once, in the order sent."""
    a, b = paired(road, 2)
    p = with_listener(road, [a, b])
    ok, _, _ = numbered_sends(a, "bob", "before", 2)
    road.check(len(ok) == 2, "sends before the kills failed")

    def backoffs():
        return [int(x) for x in re.findall(r"BRAIN_RESTART: supervised respawn in (\d+)s", b.log_text())]

    # Each kill within 30 s of the brain's start, so that none resets the
    # back-off, until the supervisor's wait passes the sender's reply wait.
    for _ in range(7):
        said = len(backoffs())
        gone_pids = kill_brain(road, b)
        killed = now()
        wait_for("the supervisor's respawn line", lambda: len(backoffs()) > said, 30, 0.05)
        if backoffs()[-1] >= 30:
            break
        wait_for("the next brain", lambda: [x for x in brain_pids(b) if x not in gone_pids], 60, 0.05)
    back = {}

    def watch():
        wait_for("the brain after the longest back-off",
                 lambda: [x for x in brain_pids(b) if x not in gone_pids], 120, 0.05)
        back["at"] = now()

    th = threading.Thread(target=watch)
    th.start()
    # The sends wait together: each starts a moment after the one before,
    # while the brain is still down, so their order is the order sent and the
    # brain that comes back must hand on all of them in it.
    count = 5
    codes, ends = [None] * count, [None] * count

    def one(i):
        res = send(a, "bob", "during", f"during {i}", timeout=120)
        codes[i] = res.code
        ends[i] = now()

    senders = []
    for i in range(count):
        senders.append(threading.Thread(target=one, args=(i,)))
        senders[-1].start()
        time.sleep(0.3)
    for t in senders:
        t.join()
    th.join()
    wait_for("the sends at the listener",
             lambda: len({body for who, body in received(b, p) if who == "during"}) >= count, 30, 0.2)
    got = received(b, p)
    ok = [i for i, c in enumerate(codes) if c == 0]
    failed = [i for i, c in enumerate(codes) if c not in (0, NOT_CONFIRMED)]
    lost, dup, reordered, lied = tally(ok, failed, got, "during")
    unconfirmed_delivered = [i for i, c in enumerate(codes) if c == NOT_CONFIRMED
                             and f"during {i}" in {body.strip() for f, body in got if f == "during"}]
    down = back.get("at", now()) - killed
    first_after = min(ends) - back["at"] if "at" in back else None
    first_text = (f"{first_after:.1f} s after" if first_after >= 0 else f"{-first_after:.1f} s before") \
        if first_after is not None else "with no brain back"
    waits = backoffs()
    road.figure(f"brain killed -9 {len(waits)} times: respawn back-offs {', '.join(map(str, waits))} s; the last "
                f"left it down {down:.1f} s; {count} sends waiting together, exits {codes}, {lost} lost, {dup} duplicated, "
                f"{reordered} out of order; the first send ended {first_text} the brain came back")
    road.check(waits and waits[-1] >= 30, f"the back-off did not pass the sender's reply wait: {waits}")
    road.check(not unconfirmed_delivered,
               f"sends that exited 75 (not confirmed) and were delivered after all: {unconfirmed_delivered}")
    road.check(codes == [0] * count and lost == dup == reordered == lied == 0,
               f"sends across the brain's back-off: exits {codes}, {lost} lost, {dup} duplicated, "
               f"{reordered} out of order")


@road
def road_partition(road):
    a, b = paired(road, 2)
    p = with_listener(road, [a, b])
    b.host.cut_from(a.host)
    ok, bad, secs = numbered_sends(a, "bob", "cut", 3, timeout=60)
    road.figure(f"partition: {len(bad)} of 3 sends refused, each in median {ms(median(secs))}")
    b.host.heal()
    t = now()
    recovery, tries = reach_again(road, a, "bob", "after the partition healed")
    road.figure(f"partition healed: first send delivered {secs_text(recovery)} after ({tries} tries)")
    road.check(recovery is not None, "the healed partition did not carry a send within 30 s")
    time.sleep(1)
    l, d, r, lied = tally(ok, bad, received(b, p), "cut")
    road.figure(f"partition: {l} lost, {d} duplicated, {lied} refused yet delivered")
    road.check(l == 0 and d == 0, "a send accepted during the partition was lost or duplicated")
    road.check(lied == 0, "a send reported failed was never delivered")


def lossy(road, percent, count=20):
    a, b = paired(road, 2)
    p = with_listener(road, [a, b])
    b.host.lose(percent)
    ok, bad, secs = numbered_sends(a, "bob", "lossy", count, timeout=60, within=60)
    b.host.unlose()
    wait_for("the accepted messages", lambda: len(received(b, p)) >= len(ok), 30, 0.2)
    l, d, r, lied = tally(ok, bad, received(b, p), "lossy")
    road.figure(f"{percent} % loss: {len(ok)} of {len(secs)} accepted, {l} lost, {d} duplicated, {r} reordered, "
                f"{lied} refused yet delivered; send median {ms(median(secs))}, max {ms(max(secs))}")
    road.check(l == 0 and d == 0, "an accepted message was lost or duplicated")
    road.check(lied == 0, f"a send reported failed was never delivered ({percent} % loss)")
    road.check(road.hung == 0, f"no send hangs past 60 s ({road.hung} did, at {percent} % loss)")
    bound = road.recovery_bound(5)
    recovery, tries = reach_again(road, a, "bob", "after the loss ended", bound=bound)
    road.figure(f"{percent} % loss ended: first send delivered {secs_text(recovery, bound)} after ({tries} tries)")
    road.within(recovery, 5, "a node is reachable within 5 s once the loss ends")
    return len(ok), len(secs)


@road
def road_loss10(road):
    accepted, tried = lossy(road, 10)
    road.check(accepted >= tried - 3, f"only {accepted} of {tried} got through 10 % loss")


@road
def road_loss30(road):
    lossy(road, 30)


@road
def road_delay(road):
    a, b = paired(road, 2)
    with_listener(road, [a, b])
    _, _, base = numbered_sends(a, "bob", "fast", 5)
    bare = round_trip(a, b)
    b.host.delay(100)
    # The delay is in place once a round trip between the hosts takes it
    # both ways.
    rtt = wait_for("a round trip of 200 ms between a and b", lambda: (lambda x: x if x >= 0.2 else None)(
        round_trip(a, b)), 10, 0.1)
    road.figure(f"round trip between the hosts: {ms(bare)} bare, {ms(rtt)} with the delay")
    ok, bad, secs = numbered_sends(a, "bob", "slow", 10, timeout=60)
    road.figure(f"100 ms each way: {len(ok)} of 10 delivered, send median {ms(median(secs))} "
                f"(without delay {ms(median(base))})")
    road.check(road.hung == 0, f"no send hangs past 60 s over a slow link ({road.hung} did)")
    road.check(len(ok) + road.hung == 10, "sends were refused over a slow link")
    # A send is confirmed only once bob's node holds it: a round trip at least.
    road.check(median(secs) >= 0.2, f"a send over 100 ms each way returned before a round trip ({ms(median(secs))})")
    road.check(median(secs) <= median(base) + 0.4, "a send over 100 ms each way costs at most two round trips")


@road
def road_send_cost(road):
    """What a cross-node send costs beside a local one on the receiving node,
    taken in turns so that the machine's load weighs on both alike: with no
    delay, with 20 ms each way, and the first send after the sender's start
    beside a warm one, in round trips."""
    a, b = paired(road, 2)
    with_listener(road, [a, b])

    def turns(count, tag):
        local, cross = [], []
        for i in range(count):
            local.append(send(b, "bob", "local", f"{tag} local {i}").secs)
            cross.append(send(a, "bob", "cross", f"{tag} cross {i}").secs)
        return local, cross

    turns(3, "warm-up")
    local, cross = map(median, turns(21, "bare"))
    road.figure(f"no delay: cross-node send median {ms(cross)}, local {ms(local)}: {cross / local:.2f}x")
    b.host.delay(20)
    wait_for("a round trip of 40 ms between a and b", lambda: (lambda x: x if x >= 0.04 else None)(
        round_trip(a, b)), 10, 0.1)
    # One connect's round trip wanders by a few tenths of a millisecond, which
    # is as much as the margin being measured: the median of several.
    rtt = median([round_trip(a, b) for _ in range(7)])
    turns(2, "slow warm-up")
    slow_locals, slow_crosses = turns(15, "slow")
    slow_local, slow_cross = median(slow_locals), median(slow_crosses)
    extra = (slow_cross - slow_local) / rtt
    # A turn's two sends meet the same moment of the machine: the median of
    # their differences is moved less by one slow start of a process than the
    # difference of the medians, which a sanitized build's sends of some 80 ms
    # move by a tenth of a round trip from run to run.
    paired_extra = median([c - l for c, l in zip(slow_crosses, slow_locals)]) / rtt
    road.figure(f"20 ms each way (round trip {ms(rtt)}): cross-node send median {ms(slow_cross)}, local "
                f"{ms(slow_local)}: {extra:.2f} round trips more ({paired_extra:.2f} turn by turn)")
    # The sender starts again, and sends at once: its daemon dials the
    # roster's peers as it starts, so the send finds the connection made or
    # joins its dial.
    def first_sends(pause, count):
        secs = []
        for i in range(count):
            a.stop()
            a.start()
            time.sleep(pause)
            res = send(a, "bob", "cold", f"cold {pause} {i}")
            road.check(res.code == 0, f"the first send after a start failed: {res!r}")
            secs.append(res.secs)
        return median(secs)

    colds = first_sends(0, 3)
    later = first_sends(1, 3)
    warm = median([send(a, "bob", "warm", f"warm {i}").secs for i in range(7)])
    cold_extra = (colds - warm) / rtt
    road.figure(f"first send after the sender's start: at once median {ms(colds)}, a second later "
                f"{ms(later)}, against {ms(warm)} warm: {cold_extra:.1f} and {(later - warm) / rtt:.1f} "
                f"round trips more")
    # Two of the goals hold, and are checked on both builds: the road runs
    # alone (ctest's RUN_SERIAL), and a sanitized build slows the local and
    # the cross-node send alike. A send that costs a second exchange with the
    # peer goes over the first bound many times over; a start that leaves the
    # roster's peers to be dialed by the first send goes over the second.
    road.check(cross <= 1.5 * local, f"a cross-node send costs at most 1.5 times a local one ({ms(cross)} against "
                                     f"{ms(local)})")
    road.check(cold_extra <= 2.0, f"the first send after a start costs at most two round trips more than a warm "
                                  f"one ({cold_extra:.1f})")
    # Over the delay the cross-node send costs a round trip more than a local
    # one and a few tenths of a millisecond besides. With no delay the two
    # cost the same; the tenths are the wake-ups after the wait, of each
    # thread the message passes through on both nodes while their processors
    # sat idle. The build users run is held to a tenth of a round trip over,
    # the spread of the road from run to run; the sanitized build's slower
    # sends move the medians by as much, so it is held to the fault bound
    # alone: half a round trip over is a second exchange on the way.
    road.check(paired_extra <= 1.5, f"over 20 ms each way a cross-node send costs at most 1.5 round trips more "
                                    f"than a local one, turn by turn ({paired_extra:.2f})")
    if not roadlib.SANITIZED:
        road.check(extra <= 1.1, f"over 20 ms each way a cross-node send costs at most 1.1 round trips more "
                                 f"than a local one ({extra:.2f})")


@road
def road_address_change(road):
    a, b = paired(road, 2)
    p = with_listener(road, [a, b])
    # Sends in flight as the receiver's address changes, then as the sender's:
    # the path moves, and every message on the old one is retried on the new.
    for tag, what, who, octet in (("rmoved", "the receiver's move", b, 150), ("smoved", "the sender's move", a, 160)):
        last = sends_across(road, a, b, "bob", p, tag, what, lambda who=who, octet=octet: who.host.move_address(octet))
        road.within(last, 5, f"every send in flight at {what} ends within 5 s")
    # Taken by the receiver on the old path, its answer lost: the retry on the
    # new path must be told the message is there already.
    for tag, what, who, octet in (("rtaken", "the receiver's move", b, 170), ("staken", "the sender's move", a, 180)):
        last = taken_across(road, a, b, "bob", p, tag, what, lambda who=who, octet=octet: who.host.move_address(octet))
        road.within(last, 5, f"every send taken and unanswered at {what} ends within 5 s")
    b.host.move_address(200)
    t = now()
    bound = road.recovery_bound(5)
    recovery, tries = reach_again(road, a, "bob", "after b's address changed", bound)
    delivered = now() - t if recovery is not None else None
    road.figure(f"address change: first send delivered {secs_text(recovery, bound)} after ({tries} tries), "
                f"{secs_text(delivered, bound)} after the change")
    road.within(delivered, 5, "a node whose address changed is reachable within 5 s")
    # What follows goes on the new path too, none of it lost or doubled.
    ok, bad, secs = numbered_sends(a, "bob", "moved", 5)
    wait_for("the sends after the move", lambda: len([1 for f, _ in received(b, p) if f == "moved"]) >= len(ok),
             30, 0.2)
    lost, dup, _, lied = tally(ok, bad, received(b, p), "moved")
    road.figure(f"after the address change: {len(ok)} of 5 delivered, median send {ms(median(secs))}")
    road.check(len(ok) == 5 and lost == dup == lied == 0,
               f"sends after the move: {len(ok)} of 5 accepted, {lost} lost, {dup} duplicated")
