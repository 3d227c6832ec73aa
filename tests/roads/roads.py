#!/usr/bin/env python3
"""The user's roads, whole, on real network stacks.

    roads.py --vyn PATH --out DIR ROAD     runs one road (ctest runs each as a test);
                                           --sanitized: PATH is a sanitized build, held
                                           to loose recovery bounds
    roads.py --list                        names the roads
    roads.py --sweep                       removes what dead runs left behind

Each road makes its own test hosts (network namespaces on a bridge of their
own), one home per node, runs the built `vyn` in each, and removes every
namespace and process whatever happens. Figures go to stdout and to
DIR/figures.txt. Exit 77 (skipped) when not root: namespaces need it.
"""

import argparse
import hashlib
import json
import os
import random
import re
import secrets
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

# No bytecode beside the sources: CI's clone stays as it was checked out.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import roadlib  # noqa: E402
import roadnet  # noqa: E402
from roadlib import (RoadFailed, clear_of_step_end, now, pair_all, show_code, status_nodes,  # noqa: E402
                     totp, wait_for)

ROADS = {}


def road(fn):
    ROADS[fn.__name__.removeprefix("road_")] = fn
    return fn


def ms(secs):
    return f"{secs * 1000:.1f} ms"


def median(values):
    return statistics.median(values) if values else float("nan")


def listen(node, perch, subnet=None):
    """`vyn ready <perch>` on a node (homed in `subnet`, for a node that holds
    more than one), up once it says READY."""
    p = node.spawn("ready", perch, *(["--subnet", subnet] if subnet else []))
    wait_for(f"READY:{perch} on {node.name}", lambda: f"READY:{perch}" in node.read(p.path), 30)
    return p


def received(node, p):
    """The bodies a listener printed, in the order it printed them."""
    return re.findall(r'<EVENT type="msg" from="([^"]+)"[^>]*>(.*?)</EVENT>', node.read(p.path), re.S)


def listed_at(node, perch, owner):
    """Whether `node`'s registry names `perch` on `owner`'s node, as endpoint list shows it."""
    res = node.vyn("--json", "endpoint", "list")
    if res.code != 0:
        return False
    for s in res.json().get("subnets", []):
        for e in s.get("endpoints", []):
            if e["id"] == perch and e["node"] == owner.id and e["status"] != "Offline":
                return True
    return False


def send(node, target, sender, body, timeout=60):
    """One send; one that has not ended after `timeout` is ended and counts as refused
    (code None), and the road says how many hung."""
    res = node.vyn("send", target, "--from", sender, input=body + "\n", timeout=timeout, hang_ok=True)
    if res.code is None:
        node.road.hung += 1
    return res


def tally(sent_ok, sent_failed, got, sender):
    """Lost, duplicated and out-of-order counts of one sender's numbered bodies."""
    mine = [int(b.split()[-1]) for f, b in got if f == sender]
    seen = set()
    dup = sum(1 for m in mine if m in seen or seen.add(m))
    lost = len([i for i in sent_ok if i not in seen])
    # A body sent in failure and still delivered: the outcome told a lie.
    lied = len([i for i in sent_failed if i in seen])
    firsts = []
    for m in mine:
        if m not in firsts:
            firsts.append(m)
    reordered = sum(1 for a, b in zip(firsts, firsts[1:]) if b < a)
    return lost, dup, reordered, lied


NOT_CONFIRMED = 75  # `vyn send`'s exit when another node may hold the message unconfirmed


def numbered_sends(node, target, sender, count, pause=0.0, timeout=60, within=None):
    """Sends `count` numbered bodies one after another (stopping early once
    `within` seconds have passed): which were accepted, which refused, and
    how long each took."""
    ok, failed, secs = [], [], []
    start = now()
    for i in range(count):
        if within is not None and now() - start > within:
            break
        res = send(node, target, sender, f"{sender} {i}", timeout=timeout)
        # 75: not confirmed (the peer may hold it), neither accepted nor refused.
        if res.code != NOT_CONFIRMED:
            (ok if res.code == 0 else failed).append(i)
        secs.append(res.secs)
        if pause:
            time.sleep(pause)
    return ok, failed, secs


def log_sizes(node):
    sizes = {}
    for root, _, files in os.walk(node.home):
        for f in files:
            if f.endswith(".log"):
                path = os.path.join(root, f)
                sizes[path] = os.path.getsize(path)
    return sizes


def logs_size(node):
    return sum(log_sizes(node).values())


def log_lines_since(node, sizes, limit=8):
    """A few of the lines written to a node's logs since `sizes` was taken."""
    lines = []
    for path, size in sorted(log_sizes(node).items()):
        with open(path, "rb") as f:
            f.seek(sizes.get(path, 0))
            new = f.read(max(0, size - sizes.get(path, 0)))
        lines += [f"{node.name} {os.path.basename(path)}: {l.decode(errors='replace')[:300]}"
                  for l in new.splitlines() if l.strip()]
    return lines[:limit]


def epoch_of(node):
    return node.read(os.path.join(node.home, "identity", "epoch")).strip() or "?"


def paired(road, count=3, mode="open"):
    nodes = road.net(count)
    t = now()
    pair_all(road, nodes, mode=mode)
    road.figure(f"pairing of {count} nodes through the terminal ceremonies: {now() - t:.1f} s")
    return nodes


def with_listener(road, nodes, perch="bob", on=1):
    p = listen(nodes[on], perch)
    for n in nodes:
        if n is not nodes[on]:
            wait_for(f"{perch} in {n.name}'s registry", lambda n=n: listed_at(n, perch, nodes[on]), 60, 0.3)
    return p


def reach_again(road, node, target, what, bound=30):
    """Sends until one is delivered: the time from now to that send's start, or
    None when none got through within `bound` seconds (kept short: the road
    reports it, and a longer wait would only cost the suite's time)."""
    t = now()
    tries = 0
    while now() - t < bound:
        tries += 1
        res = send(node, target, "probe", f"probe {tries}", timeout=30)
        if res.code == 0:
            return now() - t - res.secs, tries
    road.log(f"{what}: no send got through in {bound} s ({tries} tries)")
    return None, tries


def secs_text(recovery, bound=30):
    return f"{recovery:.1f} s" if recovery is not None else f"more than {bound} s"


# ---- the ceremonies ------------------------------------------------------------------

@road
def road_pairing(road):
    a, b, c = road.net(3)
    roadlib.create_subnet(a)
    # A join with the current code: timed from the command's start.
    joined = roadlib.join(b, a)
    road.figure(f"join with the current code: {ms(joined.secs)}")

    # A wrong code is refused with nothing recorded, and never echoed.
    clear_of_step_end(10)
    secret = a.member_secret
    window = {totp(secret, time.time() + d) for d in (-30, 0, 30)}
    wrong = next(x for x in ("000000", "111111", "222222", "333333") if x not in window)
    res = c.vyn("subnet", "join", "lab", "--code", wrong, timeout=90)
    road.check(res.code == 1 and "JOIN_FAIL:lab: wrong code" in res.err, f"wrong code: {res!r}")
    road.check(wrong not in res.text, "the refusal repeated the code")

    # Wrong again at once: the member backs off, and says for how long. The
    # back-off doubles with each failed ceremony from one second, and a join
    # that fails makes at most two (its code's step, and the step before when
    # the code has just turned): what a member names is bounded by the joins
    # this road failed, and the road waits no more than it is told.
    failed_joins = 1

    def backoff_of(res):
        nonlocal failed_joins
        limited = re.search(r"JOIN_RATE_LIMITED:lab: too many failed attempts — retry in (\d+)s", res.err)
        if not limited:
            failed_joins += res.code != 0
            return None
        secs = int(limited.group(1))
        road.check(1 <= secs <= min(2 ** (2 * failed_joins - 1), 60),
                   f"a back-off of {secs} s after {failed_joins} failed joins: {res!r}")
        return secs

    def backed_off():
        for _ in range(5):
            res = c.vyn("subnet", "join", "lab", "--code", wrong, timeout=90)
            road.check(res.code == 1, f"a wrong code joined: {res!r}")
            wait = backoff_of(res)
            if wait is not None:
                return wait
        raise RoadFailed(f"no back-off after repeated wrong codes: {res!r}")

    wait = backed_off()
    road.figure(f"back-off after repeated wrong codes: {wait} s")
    road.check("lab" not in c.ok("--json", "subnet", "status").out, "a refused node holds the subnet")

    # A code that was right two minutes ago is refused too. Each member keeps
    # its own back-off, and the join may reach the other one, still backed off
    # from a wrong code it took: then it is tried again after the time it names.
    deadline = now() + 60
    while True:
        time.sleep(wait + 1)
        expired = totp(secret, time.time() - 120)
        res = c.vyn("subnet", "join", "lab", "--code", expired, timeout=90)
        wait = backoff_of(res)
        if wait is None or now() > deadline:
            break
    road.check(res.code == 1 and "JOIN_" in res.err, f"expired code: {res!r}")
    told = res.err.strip().splitlines()[-1]
    road.figure(f"a code of two minutes ago: {told}")
    road.check("JOIN_FAIL:lab: expired code" in told, f"an expired code is told apart from a wrong one: {told}")
    road.check(expired not in res.text, "the refusal repeated the code")

    # Endpoints up before the join: a member's reaches the new member, and the
    # new member's its members, as soon as they know of each other, not at
    # the next registry period.
    for n in (a, b, c):
        n.id = roadlib.node_ids(n)
    listen(b, "bob")
    listen(c, "carl")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)

    # After the back-off the current code joins.
    for _ in range(4):
        res = c.vyn("subnet", "join", "lab", "--code", show_code(a), timeout=90)
        wait = backoff_of(res)
        if wait is None:
            break
        time.sleep(wait + 1)
    road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out, f"join after the back-off: {res!r}")
    joined_at = now()
    listed = {}

    def all_listed():
        for who, perch, owner in ((c, "bob", b), (b, "carl", c), (a, "carl", c)):
            if (who.name, perch) not in listed and listed_at(who, perch, owner):
                listed[(who.name, perch)] = now() - joined_at
        return len(listed) == 3

    try:
        wait_for("the endpoints of before the join listed on both sides", all_listed, road.recovery_bound(5), 0.2)
    except RoadFailed:
        pass
    road.figure("after the join, endpoints of before it listed: " +
                ", ".join(f"{perch} at {who} {secs:.1f} s" for (who, perch), secs in sorted(listed.items())))
    road.within(max(listed.values()) if len(listed) == 3 else None, 5,
                f"the endpoints of before a join are listed on both sides soon after it ({sorted(listed)})")
    ids = {a.id, b.id, c.id}
    road.check(len(ids) == 3, "two nodes share an id")
    # Every node's view agrees with what is true: three nodes, each once, all online.
    for n in (a, b, c):
        wait_for(f"{n.name} sees all three online",
                 lambda n=n: all(r["online"] for r in status_nodes(n)[0]["nodes"])
                 and {r["node"] for r in status_nodes(n)[0]["nodes"]} == ids, 60, 0.5)
        s, doc = status_nodes(n)
        road.check(s["node_count"] == 3 and len(s["nodes"]) == 3, f"{n.name} counts {s['node_count']}: {s}")
        health = doc.get("peer_health", {})
        both = set(health.get("connected", [])) & set(health.get("node_offline", []))
        road.check(not both, f"{n.name}'s peer health holds {both} both connected and offline")
        status = n.status_json()
        road.check(status["node_id_hex"] == n.id and status["subnets"][0]["nodes"] == 3, f"{status}")
        human = n.ok("subnet", "status", "--nodes").out
        road.check(human.count("online") == 3 and "offline" not in human, human)


# ---- messages --------------------------------------------------------------------------

@road
def road_messages(road):
    a, b, c = paired(road)
    pb = listen(b, "bob")
    pc = listen(c, "carol")
    for n, perch, owner in ((a, "bob", b), (c, "bob", b), (a, "carol", c), (b, "carol", c)):
        wait_for(f"{perch} in {n.name}'s registry", lambda n=n, p=perch, o=owner: listed_at(n, p, o), 60, 0.3)
    pa = listen(a, "alice")
    for n in (b, c):
        wait_for(f"alice in {n.name}'s registry", lambda n=n: listed_at(n, "alice", a), 60, 0.3)
    before = {n.name: log_sizes(n) for n in (a, b, c)}
    per = 40
    plan = [(a, "bob", "s1"), (c, "bob", "s2"), (a, "carol", "s3"), (b, "carol", "s4"),
            (b, "alice", "s5"), (c, "alice", "s6")]
    results = {}

    def run_sender(node, target, sender):
        results[sender] = numbered_sends(node, target, sender, per)

    threads = [threading.Thread(target=run_sender, args=p) for p in plan]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    total = per * len(plan)
    listeners = {"bob": (b, pb), "carol": (c, pc), "alice": (a, pa)}
    expect = sum(len(results[s][0]) for _, _, s in plan)
    wait_for("every accepted message", lambda: sum(len(received(*listeners[t])) for t in listeners) >= expect,
             30, 0.2)
    lost = dup = reord = lied = failed = 0
    for node, target, sender in plan:
        ok, bad, _ = results[sender]
        l, d, r, li = tally(ok, bad, received(*listeners[target]), sender)
        lost, dup, reord, lied, failed = lost + l, dup + d, reord + r, lied + li, failed + len(bad)
    secs = [s for _, _, snd in plan for s in results[snd][2]]
    road.figure(f"{total} messages, 6 senders on 3 nodes, both ways: {total - failed} accepted, {failed} refused, "
                f"{lost} lost, {dup} duplicated, {reord} reordered, {lied} refused yet delivered")
    road.figure(f"cross-node send time under that load: median {ms(median(secs))}, "
                f"max {ms(max(secs))}")
    road.check(lost == 0 and dup == 0 and reord == 0, "messages were lost, duplicated or reordered")
    road.check(failed == 0, f"{failed} sends were refused on a healthy network")

    # What the receiving nodes' logs grew by, per message taken in.
    log_bytes = sum(logs_size(n) - sum(before[n.name].values()) for n in (a, b, c))
    road.figure(f"daemon logs grew {log_bytes / total:.0f} bytes per message received; lease epochs now "
                f"{', '.join(str(epoch_of(n)) for n in (a, b, c))}")
    # Not one line per message: a line written for some of them shows at
    # tens of bytes per message already.
    grown = [l for n in (a, b, c) for l in log_lines_since(n, before[n.name])]
    for line in grown:
        road.log(f"log line written under the load: {line}")
    road.check(log_bytes / total < 20, "a message received adds no log line at the default level; the lines:\n"
               + "\n".join(grown))
    # The epoch moves with what a node says about itself (a registry pass, a
    # changed row), not with the traffic: far fewer steps than messages.
    epochs = [int(e) for e in (epoch_of(n) for n in (a, b, c)) if e.isdigit()]
    road.check(epochs and max(epochs) < total // 4, f"the lease epoch climbs with the messages: {epochs}")

    # One at a time: a cross-node send against a send on the node itself,
    # taken in turns so that the load of the machine weighs on both alike.
    local, cross = [], []
    for i in range(15):
        local.append(send(b, "bob", "local", f"local {i}").secs)
        cross.append(send(a, "bob", "cross", f"cross {i}").secs)
    road.figure(f"send time alone: local median {ms(median(local))}, cross-node median {ms(median(cross))}")
    road.check(median(cross) <= 2 * median(local),
               f"a cross-node send costs at most twice a local one ({ms(median(cross))} against {ms(median(local))})")


@road
def road_pinned_node(road):
    """A send that names a node goes to that node or fails naming it, even
    where this node's contacts tie the endpoint to another node: carl lives
    on c, a has sent to him there, and `carl@<b>` must not reach him; a
    qualifier that names no node reaches no one. The outcome names the node
    once."""
    a, b, c = paired(road)
    pb = listen(b, "bob")
    pc = listen(c, "carl")
    for perch, owner in (("bob", b), ("carl", c)):
        wait_for(f"{perch} in a's registry", lambda p=perch, o=owner: listed_at(a, p, o), 60, 0.3)
    # a's contact ledger now ties carl to c and bob to b.
    held_ways(road, [(a, "carl", "ann", c, pc), (a, "bob", "ann", b, pb)])

    def shown(owner, p, body):
        return any(bb.strip() == body for _, bb in received(owner, p))

    cases = [
        # (target, what, ends delivered, the node the outcome must name, listener that must stay silent)
        (f"carl@{b.id}", "carl pinned to b, where no carl lives", False, b, (c, pc)),
        (f"carl@{b.id[:8]}", "carl pinned to b by a short id", False, b, (c, pc)),
        ("bob@deadbeef", "bob pinned to a node no one knows", False, None, (b, pb)),
        (f"carl@{c.id[:8]}", "carl pinned to his own node", True, c, None),
        (f"bob@{b.id}", "bob pinned to his own node by its whole id", True, b, None),
    ]
    refused = []
    for target, what, delivered, named, silent in cases:
        body = f"pinned {secrets.token_hex(4)}"
        res = send(a, target, "ann", body, timeout=30)
        road.figure(f"{what}: exit {res.code} in {ms(res.secs)}: {(res.out + res.err).strip()}")
        if delivered:
            owner, p = (c, pc) if named is c else (b, pb)
            endpoint = target.split("@")[0]
            said = (res.out + res.err).strip().splitlines()
            road.check(res.code == 0 and said and said[-1] == f"SENT(WAN):{endpoint}@{named.id}",
                       f"{what}: a send to {target} is delivered and names {named.name}'s node once: {res!r}")
            wait_for(f"{body} on {named.name}", lambda: shown(owner, p, body), 30, 0.05)
            continue
        road.check(res.code not in (0, NOT_CONFIRMED) and "SENT" not in res.out,
                   f"{what}: a send to {target} is refused: {res!r}")
        if named is not None:
            road.check(named.id in res.err, f"{what}: the refusal names {named.name}'s node: {res!r}")
        for n in (b, c):
            road.check(n.id not in res.err or n is named, f"{what}: the refusal names {n.name}: {res!r}")
        refused.append((what, silent, body))
    # Each listener has shown a message sent to it later: one that had gone
    # there before it would show too.
    for what, silent, body in refused:
        road.check(not shown(*silent, body), f"{what}: the message reached {silent[0].name} all the same")

    def pinned_here():
        """Pinned to the sender's own node, by its whole id and by a short
        one: a local send, told as one, never "not listening"."""
        pa = listen(a, "alice")
        for target, what in ((f"alice@{a.id}", "by the whole id"), (f"alice@{a.id[:8]}", "by a short id")):
            body = f"own {secrets.token_hex(4)}"
            res = send(a, target, "ann", body, timeout=30)
            road.figure(f"alice pinned to the sender's own node {what}: exit {res.code} in {ms(res.secs)}: "
                        f"{(res.out + res.err).strip()}")
            said = (res.out + res.err).strip().splitlines()
            road.check(res.code == 0 and said and said[-1] == "SENT:alice" and "NO_PERCH" not in res.err,
                       f"a send to {target} on a is a local send: {res!r}")
            wait_for(f"{body} on a", lambda: shown(a, pa, body), 30, 0.05)

    def one_name_two_nodes():
        """eve listens on b, then on c. c's user is told, before READY, that
        the subnet lists b's eve and not theirs; a send to the shared name
        goes to b and says so."""
        pe_b = listen(b, "eve")
        for n in (a, c):
            wait_for(f"b's eve in {n.name}'s registry", lambda n=n: listed_at(n, "eve", b), 60, 0.3)
        pe_c = listen(c, "eve")
        told = c.read(pe_c.path)
        before = told[:told.index("READY:eve")]
        road.figure(f"eve on c after b's: before READY c's user read {before.strip()!r}")
        road.check("eve" in before and "warning" in before and b.id[:8] in before,
                   f"c's user is told before READY that b's eve holds the name: {told!r}")
        body = f"shared {secrets.token_hex(4)}"
        res = send(a, "eve", "ann", body, timeout=30)
        road.figure(f"a send to the shared name eve: exit {res.code}: {(res.out + res.err).strip()}")
        said = (res.out + res.err).strip().splitlines()
        road.check(res.code == 0 and said and said[-1] == f"SENT(WAN):eve@{b.id}",
                   f"a send to the shared name says it went to b's node: {res!r}")
        wait_for(f"{body} on b", lambda: shown(b, pe_b, body), 30, 0.05)
        # On c, the plain name is c's own eve: the send says so, and names
        # the eve the subnet's other nodes reach by it.
        body = f"own {secrets.token_hex(4)}"
        res = send(c, "eve", "cy", body, timeout=30)
        road.figure(f"on c, a send to the shared name eve: exit {res.code}: {(res.out + res.err).strip()}")
        said = (res.out + res.err).strip().splitlines()
        road.check(res.code == 0 and said and said[-1] == "SENT:eve" and
                   any("this node's 'eve'" in line and f"eve@{b.id[:8]}" in line for line in said[:-1]),
                   f"c's send to the shared name says it went to c's own eve, and how to reach b's: {res!r}")
        wait_for(f"{body} on c", lambda: shown(c, pe_c, body), 30, 0.05)

    # Each case is told on its own, so that one broken shows beside the other.
    failed = []
    for case in (pinned_here, one_name_two_nodes):
        try:
            case()
        except RoadFailed as e:
            failed.append(f"{case.__name__}: {e}")
    road.check(not failed, "\n".join(failed))


# ---- remote control and knocks ------------------------------------------------------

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


@road
def road_knock(road):
    # A closed subnet: bob takes no message from a until bob approves a's knock.
    a, b = paired(road, 2, mode="closed")
    p = with_listener(road, [a, b])
    res = send(a, "bob", "knocker", "before the knock")
    road.check(res.code == 1 and f"WAN_REFUSED:bob@{b.id} — the receiver denied the message (access gate)" in res.err,
               f"bob's node does not refuse a before any knock: {res!r}")
    res = a.ok("knock", "bob", "--send-only", "--surfaces", "msg")
    road.check(f"knocked on bob at {b.id[:8]}" in res.out, res.out)
    listed = wait_for("the knock in bob's inbox", lambda: (lambda r: r.code == 0 and r.out.strip() and
                                                           r.json())(b.vyn("--json", "knock", "list", "--for", "bob")), 30, 0.3)
    knocks = listed.get("knocks", listed) if isinstance(listed, dict) else listed
    road.check(knocks, f"no knock listed: {listed}")
    first = knocks[0]
    road.check(first.get("knocker_node") == a.id or a.id in str(first), f"the knock does not name a: {first}")
    res = b.ok("knock", "approve", first["id"], "--approve-requested")
    road.log(res.out + res.err)
    road.check("ANSWER_RECEIPT_UNDELIVERED" not in res.text, f"the knocker's node missed the answer: {res.text}")
    # The answer reaches the knocker: a notice on its node, and bob takes its messages.
    notice = wait_for("the answer on a", lambda: (lambda r: "bob" in r.out and "approv" in r.out.lower() and r.out)(
        a.vyn("notif", "list")), 30, 0.5)
    road.log(notice)
    ok, _, _ = numbered_sends(a, "bob", "knocker", 2)
    road.check(len(ok) == 2, "the approved knocker cannot reach bob")
    wait_for("the approved knocker's messages", lambda: len([1 for f, _ in received(b, p) if f == "knocker"]) >= 2,
             30, 0.2)
    road.check([m.strip() for f, m in received(b, p) if f == "knocker"] == ["knocker 0", "knocker 1"],
               f"bob took other messages from a than the two after the approval: {received(b, p)}")


# ---- status, leave and revoke ---------------------------------------------------------

def held_ways(road, ways):
    """Sends both ways of each (node, target, sender, owner) once and waits
    for each delivery: the connections the sends leave are the ones a leave
    or a revocation must cut, not new dials."""
    for node, target, sender, owner, p in ways:
        body = f"{sender} held {secrets.token_hex(4)}"
        res = send(node, target, sender, body)
        road.check(res.code == 0, f"{node.name} cannot reach {target} before the cut: {res!r}")
        wait_for(f"{body} at {target}", lambda owner=owner, p=p, body=body: any(
            b.strip() == body for _, b in received(owner, p)), 30, 0.05)


def refused_after_cut(road, what, ways, t0, bound=None, after=3, window=None):
    """Sends over each way (node, target, sender, owner, listener) at once,
    side by side, until one is refused (any exit but 0: a send not confirmed,
    75, counts as not accepted): per way, when the first refused send
    ended (seconds after `t0`, the end of the leave or revoke), how many were
    accepted before it, how many were accepted of `after` sends that follow the
    refusal, and how many of those that followed (or were refused) still reached
    the listener. Figures name each way; the checks hold every way to `bound`
    (the 5 s goal, or on a sanitized build the fault bound). A send that hangs
    is no refusal: it fails the road. The sends go on for `window` seconds
    (twice the bound unless given), so a late refusal is still timed."""
    if bound is None:
        bound = road.recovery_bound(5)
    if window is None:
        window = bound * 2
    results = {}
    first = {}  # sender -> the first refused send's result
    hung = []

    def run(node, target, sender, owner, p):
        accepted, refused_at, later, tries, refused_bodies = 0, None, 0, 0, []
        while now() - t0 < window:
            tries += 1
            body = f"{sender} {tries}"
            r = send(node, target, sender, body, timeout=20)
            if r.code is None:
                hung.append(body)
            if r.code != 0:
                refused_at = now() - t0
                refused_bodies.append(body)
                first[sender] = r
                road.log(f"{what}: {sender} refused after {ms(refused_at)}: {r!r}")
                break
            accepted += 1
            time.sleep(0.2)
        if refused_at is not None:
            for i in range(after):
                body = f"{sender} after {i}"
                r = send(node, target, sender, body, timeout=20)
                if r.code == 0:
                    later += 1
                else:
                    refused_bodies.append(body)
        results[sender] = (refused_at, accepted, later, tries, refused_bodies)

    threads = [threading.Thread(target=run, args=w) for w in ways]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    road.check(not hung, f"{what}: sends hung instead of being refused: {hung}")
    time.sleep(1)
    for node, target, sender, owner, p in ways:
        refused_at, accepted, _, _, _ = results[sender]
        road.figure(f"{what}, {node.name}->{target} on a held connection: first refusal "
                    f"{ms(refused_at) if refused_at is not None else f'not within {window} s'} after; "
                    f"{accepted} accepted before it")
    for node, target, sender, owner, p in ways:
        refused_at, accepted, later, tries, refused_bodies = results[sender]
        got = [b.strip() for f, b in received(owner, p) if f == sender]
        leaked = [b for b in refused_bodies if b in got]
        road.check(refused_at is not None and refused_at <= bound,
                   f"{what}: {node.name}->{target} over a held connection is refused within {bound} s "
                   f"({accepted} of {tries} sends accepted)")
        # A send that did not exit 0 after the cut (refused, or not confirmed:
        # 75) must not have reached the other side either: one that did went
        # over a connection the cut should have ended.
        road.check(later == 0 and not leaked,
                   f"{what}: once refused, {node.name}->{target} stays refused and nothing it did not accept "
                   f"is delivered ({later} accepted after the refusal, delivered though not accepted: {leaked})")
    return first


def refused_actively(road, what, way, res, reason=None):
    """The first send a peer refused for membership exits 1 and says why, never
    75 ("it may be offline or on an old version"): the peer answered. With
    `reason`, the line must say so (a regular expression)."""
    node, target = way[0], way[1]
    # Refused by the sender's own roster while an earlier try of it was
    # unanswered: the peer may hold it, so it is not confirmed, and says why.
    revoked_after_a_try = (res is not None and res.code == NOT_CONFIRMED and "is revoked here" in res.err
                           and "earlier try" in res.err)
    road.check(res is not None and (res.code == 1 or revoked_after_a_try),
               f"{what}: the first refused send {node.name}->{target} exits 1 with its reason: {res!r}")
    if reason and res is not None:
        road.check(re.search(reason, res.err) is not None,
                   f"{what}: the first refused send {node.name}->{target} says {reason!r}: {res.err!r}")


def left_refused(res):
    """A send from a node that left, refused as such: it knows no road to the
    perch any more, or the member it still dials refuses a node of no subnet."""
    return res.code == 1 and ("NO_PERCH:bob is not listening" in res.err or
                              "seed-proof failed: peer is not a subnet member" in res.err)


@road
def road_leave_revoke(road):
    a, b, c, d = paired(road, 4)
    pb = listen(b, "bob")
    pd = listen(d, "dave")
    pc = listen(c, "carl")
    for n in (c, d):
        wait_for(f"bob in {n.name}'s registry", lambda n=n: listed_at(n, "bob", b), 60, 0.3)
    for perch, owner in (("dave", d), ("carl", c)):
        wait_for(f"{perch} in b's registry", lambda perch=perch, owner=owner: listed_at(b, perch, owner), 60, 0.3)
    # Connections held both ways before the cut: d and b, c and b.
    held_ways(road, [(d, "bob", "left-d", b, pb), (b, "dave", "left-b", d, pd),
                     (c, "bob", "revoked-c", b, pb), (b, "carl", "revoked-b", c, pc)])
    # d leaves: it holds nothing of lab any more.
    res = d.ok("subnet", "leave", "lab")
    t0 = now()
    road.check("lab" not in [s["name"] for s in d.ok("--json", "subnet", "status").json()["subnets"]], res.out)
    # A leave cuts what lab's seed admitted at once, on both sides, though
    # nothing is sent to the members: the connections d holds with them end.
    leave_ways = [(d, "bob", "left-d", b, pb), (b, "dave", "left-b", d, pd)]
    first = refused_after_cut(road, "leave", leave_ways, t0)
    for way in leave_ways:
        refused_actively(road, "leave", way, first.get(way[2]))
    res = send(d, "bob", "gone", "after leave")
    road.check(left_refused(res), f"a node that left still reaches bob: {res!r}")
    # lab's members go on advertising to d, which keeps none of it: once a new
    # perch of b's has reached the others, d still finds no road to bob.
    listen(b, "bob2")
    wait_for("bob2 in c's registry", lambda: listed_at(c, "bob2", b), 60, 0.3)
    time.sleep(1)
    res = send(d, "bob", "gone", "after lab advertised")
    road.check(left_refused(res), f"a node that left reaches bob again after lab advertised: {res!r}")

    # The leave's sends went quiet on c's connections; they are used again
    # here, so that the revocation meets them live.
    held_ways(road, [(c, "bob", "revoked-c", b, pb), (b, "carl", "revoked-b", c, pc)])
    before = {n.name: status_nodes(n)[0]["node_count"] for n in (a, b)}
    # a revokes c; b, which holds bob, must refuse c at once.
    # Revoke at a terminal: the admin code at the gate, then the replacement
    # admin key read off the screen and its code typed back.
    t = a.terminal("subnet", "revoke", c.id)
    t.expect(r"current ADMIN code for 'lab'.*: ", 30)
    clear_of_step_end()
    t.send(totp(a.admin_secret, time.time()) + "\r")
    t.expect(r"--- ADMIN KEY \(rotation\) ---\s*otpauth://\S*?secret=[A-Z2-7]+[\s\S]*current admin code", 30)
    fresh = re.search(r"--- ADMIN KEY \(rotation\) ---\s*otpauth://\S*?secret=([A-Z2-7]+)", t.text).group(1)
    clear_of_step_end()
    t.send(totp(fresh, time.time()) + "\r")
    road.check(t.wait(60) == 0 and "REVOKED:1 node(s)" in t.text, t.text)
    t0 = now()
    a.admin_secret = fresh
    # The tombstone is pushed, not waited for: a send in the moments before it
    # lands may still go through, but once the member refuses it refuses for
    # good, both ways, and nothing it refused is delivered.
    revoke_ways = [(c, "bob", "revoked-c", b, pb), (b, "carl", "revoked-b", c, pc)]
    first = refused_after_cut(road, "revocation", revoke_ways, t0)
    # The revoked node is told, by the member that refused it.
    refused_actively(road, "revocation", revoke_ways[0], first.get("revoked-c"), rf"refused by node {b.id}\b")
    refused_actively(road, "revocation", revoke_ways[1], first.get("revoked-b"))

    # The members' views leave the revoked node out: node counts, node rows,
    # the per-subnet counts of node status, endpoint rows on it. The one that
    # left is still counted (members are not told of a leave).
    def view_of(n):
        sub = status_nodes(n)[0]
        status = n.ok("--json", "node", "status").json()
        counts = [s.get("nodes") for s in status.get("subnets", []) if s.get("name") == "lab"]
        rows = [e for s in n.ok("--json", "endpoint", "list").json().get("subnets", [])
                for e in s.get("endpoints", []) if e.get("node") == c.id]
        return {"node_count": sub["node_count"], "listed": c.id in [r["node"] for r in sub["nodes"]],
                "node status": counts[0] if counts else None, "endpoint rows on it": len(rows)}

    def dropped(n):
        v = view_of(n)
        return (v["node_count"] == before[n.name] - 1 and not v["listed"] and
                v["node status"] == before[n.name] - 1 and v["endpoint rows on it"] == 0)

    t = now()
    for n in (a, b):
        try:
            wait_for(f"{n.name}'s views without the revoked node", lambda n=n: dropped(n), 30, 0.5)
        except RoadFailed:
            pass
        road.figure(f"after the revocation, {n.name}'s views (of {before[n.name]} nodes before): {view_of(n)} "
                    f"{now() - t:.1f} s after")
        road.check(dropped(n), f"{n.name}'s views leave the revoked node out within 30 s: {view_of(n)}")


def revoke_at(road, admin, node_id, before_last=None):
    """`vyn subnet revoke` of one node at a terminal of `admin`: the admin code
    at the gate, then the replacement admin key's code typed back (once
    `before_last` has returned, when given). The end of the command, by the
    road's clock."""
    t = admin.terminal("subnet", "revoke", node_id)
    t.expect(r"current ADMIN code for 'lab'.*: ", 30)
    clear_of_step_end()
    t.send(totp(admin.admin_secret, time.time()) + "\r")
    t.expect(r"--- ADMIN KEY \(rotation\) ---\s*otpauth://\S*?secret=[A-Z2-7]+[\s\S]*current admin code", 30)
    fresh = re.search(r"--- ADMIN KEY \(rotation\) ---\s*otpauth://\S*?secret=([A-Z2-7]+)", t.text).group(1)
    clear_of_step_end()
    if before_last:
        before_last()
    t.send(totp(fresh, time.time()) + "\r")
    road.check(t.wait(60) == 0 and "REVOKED:1 node(s)" in t.text, t.text)
    # A scheduled rotation parks the new admin key until it closes: the gate
    # still asks for the old one's code until then.
    if "rotated NOW" in t.text:
        admin.admin_secret = fresh
    return now()


def refused_here(road, node, target, what, count=3, naming=None):
    """`count` sends from `node` to `target`, each timed: every one must end
    with the "revoked here" line, within a second; naming the node `naming`
    when given."""
    took = []
    line = f"node {naming} is revoked here" if naming else "is revoked here"
    for i in range(count):
        res = send(node, target, "late", f"late {i}", timeout=30)
        took.append(res.secs)
        road.check(res.code == 1 and line in res.err,
                   f"{what}: send {i + 1} {node.name}->{target} is refused with '{line}': {res!r}")
    road.figure(f"{what}: {node.name}->{target} refused as revoked here in " + ", ".join(ms(t) for t in took))
    road.check(max(took) <= (3 if roadlib.SANITIZED else 1),
               f"{what}: a send to the revoked node took {max(took):.2f} s to be refused")


def first_refusal(road, node, target, t0, what):
    """Sends from `node` to `target` back to back until one is refused as
    revoked here: how long after `t0` (the revoke's end) that refusal ended,
    held to the bound of the road."""
    bound = road.recovery_bound(2)
    while True:
        res = send(node, target, "x", "x", 30)
        if "is revoked here" in res.err:
            took = now() - t0
            road.figure(f"{what}: {node.name} refuses it as revoked here {ms(took)} after the revoke")
            road.check(took <= bound, f"{what}: {node.name} refused it {took:.2f} s after the revoke, "
                                      f"past the {bound} s bound")
            return took
        road.check(now() - t0 <= bound, f"{what}: {node.name} still sends to it {now() - t0:.2f} s after the "
                                        f"revoke: {res!r}")


class Racers:
    """Senders on each member sending to `target` back to back, several side by
    side, from before a revocation's end until each has been refused as
    revoked here: every result, by body."""

    def __init__(self, road, members, target, per=3):
        self.road, self.results, self.threads = road, [], []
        self.lock = threading.Lock()
        for m in members:
            for k in range(per):
                self.threads.append(threading.Thread(target=self.run, args=(m, target, f"race-{m.name}-{k}")))

    def run(self, node, target, sender):
        deadline = now() + 90
        for i in range(10_000):
            body = f"{sender} {i}"
            res = send(node, target, sender, body, timeout=30)
            with self.lock:
                self.results.append((node, body, res, now()))
            # Refused before any dial: this sender is done.
            if res.code == 1 and "is revoked here" in res.err and "earlier try" not in res.err:
                return
            if now() > deadline:
                return

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join()


@road
def road_revoke_repaired(road):
    """A machine revoked, then paired again with a new identity from the same
    address and port, then revoked again: every member refuses the later
    identity as it refused the first, at once and with the "revoked here"
    line, and drops its endpoints from its views."""
    a, b, c = paired(road, 3)
    pc = listen(c, "dave")
    for n in (a, b):
        wait_for(f"dave in {n.name}'s registry", lambda n=n: listed_at(n, "dave", c), 60, 0.3)
    # Both members send to dave: each one's contacts tie him to this identity.
    held_ways(road, [(n, "dave", f"held-{n.name}", c, pc) for n in (a, b)])
    t0 = revoke_at(road, a, c.id)
    for n in (a, b):
        first_refusal(road, n, "dave", t0, "the first identity revoked")
        refused_here(road, n, "dave", "the first identity revoked")
        refused_here(road, n, f"dave@{c.id}", "the first identity revoked, named", naming=c.id)
    # The machine is set up again: a new identity in a new home on the same
    # host and the port of its last run, paired again into lab.
    pc.kill()
    c.stop()
    first = c.id
    for entry in os.listdir(c.home):
        if entry not in ("daemon.json", "net-port"):
            path = os.path.join(c.home, entry)
            (shutil.rmtree if os.path.isdir(path) and not os.path.islink(path) else os.remove)(path)
    c.start()
    roadlib.join(c, a)
    c.id = roadlib.node_ids(c)
    road.check(c.id != first, "the machine set up again kept its identity")
    pc = listen(c, "dave")
    for n in (a, b):
        wait_for(f"the new dave in {n.name}'s registry", lambda n=n: listed_at(n, "dave", c), 60, 0.3)
    held_ways(road, [(n, "dave", f"again-{n.name}", c, pc) for n in (a, b)])
    # Sends race the revocation, several side by side on each member, over a
    # link to c slow enough (100 ms each way) that the revocation lands while
    # some are written and not yet answered: c may take one whose answer the
    # member's host then drops with c. A send that says it was refused (exit
    # 1) must not have been delivered; one that may have been is not
    # confirmed (75).
    c.host.delay(100)
    wait_for("a round trip of 200 ms between a and c", lambda: round_trip(a, c) >= 0.2, 10, 0.1)
    racers = Racers(road, (a, b), "dave")
    t0 = revoke_at(road, a, c.id, before_last=racers.start)
    racers.join()
    for n in (a, b):
        refusals = [end - t0 for node, _, res, end in racers.results
                    if node is n and res.code != 0 and "is revoked here" in res.err]
        road.check(refusals, f"the later identity revoked: {n.name}'s racing sends were never refused as revoked "
                             f"here")
        road.figure(f"the later identity revoked: {n.name} refuses it as revoked here {ms(min(refusals))} after "
                    f"the revoke")
        road.check(min(refusals) <= road.recovery_bound(2),
                   f"the later identity revoked: {n.name} refused it {min(refusals):.2f} s after the revoke")
    # Everything on its way to c has been taken in once c's connections to
    # both members have ended; then a message of c's own, shown after them.
    wait_for("c's connections to the members ended",
             lambda: not ({a.id, b.id} & set(peer_paths(c))), 30, 0.2)
    marker = f"marker {secrets.token_hex(4)}"
    c.ok("send", "dave", "--from", "marker", input=marker + "\n")
    wait_for("c's own message shown", lambda: any(bb.strip() == marker for _, bb in received(c, pc)), 30, 0.05)
    shown = {bb.strip() for _, bb in received(c, pc)}
    by_code = {}
    for _, body, res, _ in racers.results:
        by_code.setdefault(res.code, []).append(body)
    lied = [body for body in by_code.get(1, []) if body in shown]
    lost = [body for body in by_code.get(0, []) if body not in shown]
    road.figure(f"sends racing the revocation: {len(racers.results)}: {len(by_code.get(0, []))} delivered, "
                f"{len(by_code.get(NOT_CONFIRMED, []))} not confirmed "
                f"({len([b_ for b_ in by_code.get(NOT_CONFIRMED, []) if b_ in shown])} of them shown at c), "
                f"{len(by_code.get(1, []))} refused, {len(lied)} refused yet delivered")
    for _, body, res, _ in racers.results:
        if res.code == NOT_CONFIRMED:
            road.check("is revoked here" in res.err and "earlier try" in res.err,
                       f"a racing send not confirmed says the node was revoked and an earlier try may have "
                       f"reached it: {res!r}")
    road.check(not lied, f"sends told refused (exit 1) were delivered at c: {lied}")
    road.check(not lost, f"sends told delivered never reached c: {lost}")
    for n in (a, b):
        refused_here(road, n, "dave", "the later identity revoked")
        # Addressed by the identity revoked last, the refusal names that one,
        # never the older one the same endpoint's first contact names.
        refused_here(road, n, f"dave@{c.id}", "the later identity revoked, named", naming=c.id)
        refused_here(road, n, f"dave@{first[:8]}", "the first identity, named again", naming=first)

    def rows_on(node, owner_id):
        res = node.vyn("--json", "endpoint", "list")
        return [e for s in (res.json().get("subnets", []) if res.code == 0 else [])
                for e in s.get("endpoints", []) if e.get("node") == owner_id]

    wait_for("b's endpoint list without the revoked identities",
             lambda: not rows_on(b, c.id) and not rows_on(b, first), 30, 0.5)
    listing = b.ok("endpoint", "list")
    road.figure(f"b's endpoint list after both revocations: {ms(listing.secs)}")


def set_up_again(road, node, member):
    """The machine set up again: its daemon stopped, a new identity in a new
    home on the same host and the port of its last run, paired again through
    `member`. It listens on another port: the identity before it stays in the
    roster, offline, at an address where nothing answers."""
    node.stop()
    first = node.id
    for entry in os.listdir(node.home):
        if entry != "daemon.json":
            path = os.path.join(node.home, entry)
            (shutil.rmtree if os.path.isdir(path) and not os.path.islink(path) else os.remove)(path)
    node.start()
    roadlib.join(node, member)
    node.id = roadlib.node_ids(node)
    road.check(node.id != first, f"{node.name} set up again kept its identity")
    return first


def reached_after_set_up(road, node, perch, owner, p, gone, what):
    """`owner` was set up again and listens as `perch` once more: sends from
    `node` to the plain name until one is delivered. None may wait on an
    identity that said goodbye (each ends within a second and a half), none
    is told the name is held by several nodes, the first delivery names the
    new identity and comes within the bound; `node`'s endpoint list then
    shows the name live on the new identity alone."""
    t, tries, said, slow = now(), 0, [], []
    bound = road.recovery_bound(3)
    while True:
        tries += 1
        body = f"{what} {tries} {secrets.token_hex(3)}"
        res = send(node, perch, "mover", body, timeout=30)
        # A send that found no route yet waits up to 3 s for the members that
        # joined moments ago to send their endpoints (and says so): that is
        # the new identity it waits for, not one that said goodbye.
        waited_for_new = "joined moments ago" in res.out + res.err
        if res.secs > (5 if roadlib.SANITIZED else 1.5) + (3 if waited_for_new else 0):
            slow.append(round(res.secs, 2))
        lines = (res.out + res.err).strip().splitlines()
        if res.code == 0:
            road.check(lines and lines[-1] == f"SENT(WAN):{perch}@{owner.id}",
                       f"{what}: the send to {perch} names the new identity: {res!r}")
            wait_for(f"{body} at {owner.name}", lambda: any(b.strip() == body for _, b in received(owner, p)),
                     30, 0.05)
            break
        said.append(lines[-1] if lines else f"exit {res.code}")
        if now() - t > bound:
            break
    took = now() - t
    road.figure(f"{what}: {perch} reached from {node.name} {took:.2f} s after READY, {tries} sends; slow sends "
                f"{slow}; refusals {said[:3]}")
    road.check(not slow, f"{what}: a send waited on an identity that said goodbye: {slow} s")
    ambiguous = [line for line in said if "AMBIGUOUS" in line or "several nodes" in line]
    road.check(not ambiguous, f"{what}: a send was told {perch} is held by several nodes: {ambiguous[:2]}")
    road.check(took <= bound, f"{what}: {perch} not reached within {bound} s: {said[:3]}")
    rows = [(e["node"], e["status"]) for s_ in node.ok("--json", "endpoint", "list").json().get("subnets", [])
            for e in s_.get("endpoints", []) if e["id"] == perch]
    live = {n_ for n_, status in rows if status != "Offline"}
    road.figure(f"{what}: {node.name}'s endpoint list shows {perch} as {sorted(status for _, status in rows)}")
    road.check(live == {owner.id}, f"{what}: {node.name}'s endpoint list shows {perch} live on {owner.name}'s new "
                                   f"identity alone, not on the ones gone ({len(gone)}): {rows}")


@road
def road_fresh_joiner(road):
    """A fresh machine joins a subnet whose roster holds older identities of
    a machine set up again, offline at addresses where nothing answers. The
    members' pump passes wait on dials to those; the endpoint of a live
    member must still be reachable from the new machine at once, never told
    as not listening, neither for the seconds those dials take nor before
    the first registry from a member has come. Several joins, each
    by a fresh machine, so that one lands while a pass is waiting."""
    a, b, c, d = road.net(4)
    pair_all(road, [a, b, c])
    # Each identity of c listens as frank, and a has sent to it, before the
    # machine is set up again: its goodbye must take its endpoint out at
    # once, so that a reaches the next identity's frank, never waits on the
    # one gone nor finds the name held twice.
    pf = listen(c, "frank")
    wait_for("frank in a's registry", lambda: listed_at(a, "frank", c), 60, 0.3)
    held_ways(road, [(a, "frank", "ann", c, pf)])
    offline = []
    for round_ in range(3):
        pf.kill()
        pf.wait()
        offline.append(set_up_again(road, c, a))
        pf = listen(c, "frank")
        reached_after_set_up(road, a, "frank", c, pf, offline, f"c set up again ({round_ + 1})")
    pb = listen(b, "bob")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    firsts, untold = [], []
    for round_ in range(4):
        # d is set up again each round: a fresh machine, and one more
        # offline identity in the roster for the next.
        if round_:
            offline.append(set_up_again(road, d, a))
        else:
            roadlib.join(d, a)
            d.id = roadlib.node_ids(d)
        joined = now()
        tries, said = 0, []
        while True:
            tries += 1
            res = send(d, "bob", "fresh", f"fresh {round_} {tries}", timeout=30)
            if res.code == 0:
                break
            said.append(res.err.strip().splitlines()[-1] if res.err.strip() else f"exit {res.code}")
            if now() - joined > 30:
                break
        firsts.append(now() - joined)
        untold.append(said)
        road.figure(f"join {round_ + 1} ({len(offline)} offline identities in the roster): bob reached from the "
                    f"fresh machine {now() - joined:.2f} s after JOINED, {tries} sends; refusals: {said[:3]}")
    not_listening = [s for said in untold for s in said if "is not listening" in s]
    road.figure(f"fresh machines: first delivery after JOINED in " + ", ".join(f"{t:.2f} s" for t in firsts) +
                f"; {len(not_listening)} sends told bob is not listening")
    # The node table beside the cheapest command, taken in turns, on a
    # member whose roster holds the offline identities.
    table, version = [], []
    for _ in range(15):
        table.append(a.ok("subnet", "status", "--nodes").secs)
        version.append(a.ok("--version").secs)
    road.figure(f"subnet status --nodes with {len(offline)} offline identities: median {ms(median(table))}, "
                f"--version {ms(median(version))} ({median(table) / median(version):.1f}x)")
    bound = road.recovery_bound(2)
    road.check(max(firsts) <= bound, f"a fresh machine reaches a listening endpoint within {bound} s of JOINED: "
                                     f"{firsts}")
    road.check(not not_listening, f"a fresh machine's sends are never told a listening endpoint is not listening: "
                                  f"{len(not_listening)} were")
    road.check(median(table) <= 8 * median(version),
               f"subnet status --nodes costs at most 8 times --version ({ms(median(table))} against "
               f"{ms(median(version))})")


def last_line(res):
    lines = (res.out + res.err).strip().splitlines()
    return lines[-1] if lines else f"exit {res.code}"


@road
def road_killed_node(road):
    """A node's daemon is killed (no goodbye) after it served a name that a
    live node holds as well (in another subnet of this node's), and one only
    it holds. Once this node knows it
    is offline (the connection ended and a dial since went unanswered), the
    plain name goes to the live holder at once, never waits on the dead one
    nor is refused as held twice, and the dead node's endpoints are not shown
    live. A send to the name only it held, or addressed to it, still dials
    it: it may be back at any moment. Started again, it is live again as soon
    as it connects: the name is held twice once more."""
    a, b, c = road.net(3)
    # b and c in subnets of their own, a in both: each advertises its frank
    # (within one subnet the second would be refused as a collision).
    pair_all(road, [a, b])
    pair_all(road, [a, c], name="lab2")
    pb = listen(b, "frank")
    pc = listen(c, "frank")
    pd = listen(c, "dave")
    for perch, owner in (("frank", b), ("frank", c), ("dave", c)):
        wait_for(f"{perch} on {owner.name} in a's registry",
                 lambda perch=perch, owner=owner: listed_at(a, perch, owner), 60, 0.3)
    twice = send(a, "frank", "ann", "frank twice")
    road.check(twice.code != 0 and last_line(twice).startswith("AMBIGUOUS:frank"),
               f"a plain send to a name two live nodes hold is refused as held twice: {twice!r}")
    # a holds a connection to c, made by these sends: the kill must end it.
    held_ways(road, [(a, "dave", "ann", c, pd), (a, f"frank@{c.id}", "ann", c, pc)])
    wait_for("a shows c online", lambda: not shown_offline(a, c, "lab2"), 60, 0.3)
    os.kill(c.daemon_pid(), signal.SIGKILL)
    for p in (pc, pd):
        p.kill()
        p.wait()
    killed = now()
    wait_for("a knows c is offline", lambda: shown_offline(a, c, "lab2"), 90, 0.3)
    known = now() - killed
    res = send(a, "frank", "ann", "frank after the kill", timeout=30)
    road.figure(f"c killed -9: a shows it offline {known:.1f} s after; a plain send to frank (held by b too) then "
                f"took {ms(res.secs)}: exit {res.code}, {last_line(res)!r}")
    listing = a.ok("--json", "endpoint", "list")
    live = [(e["id"], e["status"]) for s in listing.json().get("subnets", [])
            for e in s.get("endpoints", []) if e["node"] == c.id and e["status"] != "Offline"]
    # A name only c held, and one addressed to c itself, still dial it: c may
    # be back at any moment, and nothing else could take them.
    alone, pinned = side_by_side(lambda target: send(a, target, "ann", f"{target} after the kill", timeout=30),
                                 ["dave", f"frank@{c.id}"])
    road.figure(f"sends after the kill, each dialling c: to dave (held by c alone) {ms(alone.secs)}, exit "
                f"{alone.code}, {last_line(alone)!r}; to frank@c {ms(pinned.secs)}, exit {pinned.code}, "
                f"{last_line(pinned)!r}")
    road.check(pinned.code != 0 and last_line(pinned).startswith(("WAN_FAIL:", "WAN_PEER_SILENT:")),
               f"a send addressed to the killed c dials it, as before: {pinned!r}")
    road.check(res.code == 0 and last_line(res) == f"SENT(WAN):frank@{b.id}",
               f"once c is known offline, the plain name it shared goes to b: {res!r}")
    bound = 5 if roadlib.SANITIZED else 1.5
    road.check(res.secs <= bound, f"the send to frank waits on no dead node (took {res.secs:.1f} s, bound {bound} s)")
    wait_for("the send at b", lambda: any(body.strip() == "frank after the kill" for _, body in received(b, pb)),
             30, 0.05)
    road.check(not live, f"a shows none of the killed c's endpoints live: {live}")
    # The names a sent to on c alone are no longer listed live: the listing
    # tells of them without asking the dead c (that would take its budget).
    road.figure(f"endpoint list after the kill: {ms(listing.secs)}")
    road.check(listing.secs <= bound, f"endpoint list asks nothing of the killed c (took {listing.secs:.1f} s, "
                                      f"bound {bound} s)")
    # Started again, c connects to its members: it is live again at once.
    t = now()
    c.start()
    pc = listen(c, "frank")
    wait_for("frank on c live in a's registry again", lambda: listed_at(a, "frank", c), 60, 0.3)
    back = now() - t
    again = send(a, "frank", "ann", "frank twice again")
    road.figure(f"c started again: its frank shown live at a {back:.1f} s after the start; a plain send to "
                f"frank: exit {again.code}, {last_line(again)!r}")
    road.check(again.code != 0 and last_line(again).startswith("AMBIGUOUS:frank"),
               f"c back, the name is held twice again: {again!r}")
    road.within(back, 10, "the restarted c's endpoint is shown live again")


@road
def road_name_passes_to_live_holder(road):
    """`lena` listens on e, then on c in the same subnet (c's row is held back
    while e's stands: a collision). e is stopped cleanly and says goodbye:
    from then on a plain send from a to lena reaches c's lena within
    seconds, never "not listening" while c's listens."""
    a, c, e = road.net(3)
    pair_all(road, [a, c, e])
    pe = listen(e, "lena")
    pv = listen(e, "eve")
    wait_for("lena on e in a's registry", lambda: listed_at(a, "lena", e), 60, 0.3)
    # c holds its row back only once it knows e's: else both rows reach a
    # for a moment, and a's send before the cut finds the name held twice.
    wait_for("lena on e in c's registry", lambda: listed_at(c, "lena", e), 60, 0.3)
    pc = listen(c, "lena")
    # The connections e's goodbye goes over.
    held_ways(road, [(a, "lena", "ann", e, pe), (c, "eve", "cid", e, pv)])
    e.stop()
    stopped = now()
    first, tries, said = None, 0, []
    while now() - stopped < 15:
        tries += 1
        res = send(a, "lena", "ann", f"lena {tries}", timeout=30)
        said.append(last_line(res))
        if res.code == 0:
            first = now() - stopped
            break
        time.sleep(0.2)
    road.figure(f"e stopped cleanly: a's first send to lena delivered {secs_text(first, 15)} after ({tries} tries; "
                f"the refusals before it: {sorted(set(said[:-1]))})")
    road.check(first is not None and said[-1] == f"SENT(WAN):lena@{c.id}",
               f"after e's goodbye a plain send reaches c's lena: {said[-3:]}")
    wait_for("the send at c", lambda: any(body.strip() == f"lena {tries}" for _, body in received(c, pc)), 30, 0.05)
    road.within(first, 3, "the live holder of a name whose listed holder said goodbye is reached")


@road
def road_name_held_only_offline(road):
    """A name that only nodes known offline hold (both killed -9, each in a
    subnet of its own with a): a plain send to it is refused, saying the
    nodes that hold it are offline, and offers no pick among them, which
    could only wait on a node that is not there."""
    a, b, c = road.net(3)
    pair_all(road, [a, b])
    pair_all(road, [a, c], name="lab2")
    pb = listen(b, "frank")
    pc = listen(c, "frank")
    for owner in (b, c):
        wait_for(f"frank on {owner.name} in a's registry", lambda owner=owner: listed_at(a, "frank", owner), 60, 0.3)
    # The connections the kills must end.
    held_ways(road, [(a, f"frank@{b.id}", "ann", b, pb), (a, f"frank@{c.id}", "ann", c, pc)])
    for owner, p in ((b, pb), (c, pc)):
        os.kill(owner.daemon_pid(), signal.SIGKILL)
        p.kill()
        p.wait()
    killed = now()
    wait_for("a knows b and c are offline", lambda: shown_offline(a, b) and shown_offline(a, c, "lab2"), 90, 0.3)
    known = now() - killed
    res = send(a, "frank", "ann", "frank held by the dead alone", timeout=30)
    road.figure(f"b and c killed -9: a shows both offline {known:.1f} s after; a plain send to frank then took "
                f"{ms(res.secs)}: exit {res.code}, {last_line(res)!r}")
    line = last_line(res)
    road.check(res.code == 1 and line.startswith("WAN_FAIL:frank") and "offline" in line and
               "pick one" not in line and "AMBIGUOUS" not in res.err,
               f"a name only offline nodes hold: the refusal says they are offline and offers no pick: {res!r}")


@road
def road_silent_peer(road):
    """A send that no answer follows says what the sender knows. After a
    kill -9 of b's daemon the message goes out on the connection a still
    holds and nothing there takes it: exit 75 (a cannot prove it was not
    taken), and the send says that it went out and no answer came, never
    that the node accepted it."""
    a, b = road.net(2)
    pair_all(road, [a, b])
    p = with_listener(road, [a, b])
    held_ways(road, [(a, "bob", "ann", b, p)])
    os.kill(b.daemon_pid(), signal.SIGKILL)
    p.kill()
    p.wait()
    killed = send(a, "bob", "ann", "bob after b's kill -9", timeout=90)
    road.figure(f"b's daemon killed -9: the send took {ms(killed.secs)}, exit {killed.code}, {last_line(killed)!r}")
    # Where a's transport meets the dead connection first (a loaded machine),
    # the send ends unconfirmed instead: as true, and no word of acceptance.
    said = last_line(killed)
    road.check(killed.code == NOT_CONFIRMED and "accepted" not in said and
               ((said.startswith(f"WAN_PEER_SILENT:bob@{b.id}") and "went out" in said) or
                said.startswith(f"WAN_UNCONFIRMED:bob@{b.id}")),
               f"a message no transport took: it went out and no answer came, never accepted: {killed!r}")


def dialling(road, node, peer, margin=3):
    """Waits until `node`'s pump has just submitted a dial to `peer`, with
    `margin` seconds left in the code's step: the pass is then waiting on that
    dial's outcome."""
    log = os.path.join(node.home, "logs", "daemon.stderr.log")
    seen = len(node.read(log))

    def submitted():
        nonlocal seen
        text = node.read(log)
        fresh, seen = text[seen:], len(text)
        return f"PUMP_DIAL_SUBMIT:{peer}:" in fresh and 30 - time.time() % 30 >= margin

    wait_for(f"{node.name}'s pump dialling {peer}", submitted, 90, 0.02)


@road
def road_revoke_offline_identity(road):
    """A machine set up again leaves its older identity in the roster, offline;
    the later one is revoked while it sends to every member at once. Each
    member refuses it within a second of the revoke's end, whatever the
    offline entry costs the pump that carries the revocation, and the revoked
    node's own views then show the members that refused it as such."""
    a, b, c, d = paired(road, 4)
    older = set_up_again(road, c, a)
    perches = {a: "ann", b: "bob", d: "dave"}
    listeners = {n: listen(n, p) for n, p in perches.items()}
    for n, p in perches.items():
        wait_for(f"{p} in c's registry", lambda n=n, p=p: listed_at(c, p, n), 60, 0.3)
    ways = [(c, p, f"revoked-{n.name}", n, listeners[n]) for n, p in perches.items()]
    held_ways(road, ways)
    t0 = revoke_at(road, a, c.id, before_last=lambda: dialling(road, a, older))
    first = refused_after_cut(road, "revocation with an older identity offline", ways, t0,
                              bound=road.recovery_bound(1), window=15)
    for way in ways:
        refused_actively(road, "revocation with an older identity offline", way, first.get(way[2]),
                         rf"refused by node {way[3].id}\b")

    # The revoked node's own views: each member that refused it shows as
    # refusing it, and none of its endpoints online.
    members = list(perches)

    def own_view():
        nodes = {r["node"]: r for r in status_nodes(c)[0]["nodes"]}
        res = c.ok("--json", "endpoint", "list")
        rows = {(e["id"], e["node"]): e["status"] for s in res.json().get("subnets", []) for e in s.get("endpoints", [])}
        return {n.name: {"row": {k: nodes.get(n.id, {}).get(k) for k in ("online", "refused")},
                         perches[n]: rows.get((perches[n], n.id))} for n in members}

    def told():
        view = own_view()
        return all(v["row"] == {"online": False, "refused": True} and v[perches[n]] in (None, "Offline")
                   for n, v in zip(members, view.values()))

    t = now()
    try:
        wait_for("the revoked node's views of the members that refused it", told, 10, 0.2)
    except RoadFailed:
        pass
    road.figure(f"the revoked node's views {now() - t:.1f} s after the refusals: {own_view()}")
    road.check(told(), f"the revoked node's views show each member refusing it, its endpoints not online: "
               f"{own_view()}")
    text = c.ok("subnet", "status", "lab", "--nodes").out
    road.log(text)
    for n in members:
        road.check(re.search(rf"^  {re.escape(n.name)}\s+refused\s", text, re.M) is not None,
                   f"c's subnet status shows {n.name} as refusing it:\n{text}")


def notif_state(node, head):
    """The state word of `node`'s notification whose first line is `head`, and its id."""
    res = node.vyn("--json", "notif", "list")
    if res.code != 0:
        return None, None
    for n in res.json().get("notifs", []):
        if n.get("head") == head:
            return n.get("state"), n.get("notif_id")
    return None, None


@road
def road_notif_dismiss(road):
    """A subnet-wide notice dismissed on either node is dismissed on the
    other within a few of the notification pump's periods (15 s): notices of
    each node, each dismissed once where it was posted and once on the other
    node, all at once so the road waits the periods only once."""
    a, b = paired(road, 2)
    listen(a, "alice")
    listen(b, "bob")
    bound = 50
    notices = []  # (head, poster, dismisser, watcher)
    for poster, poster_ep, other in ((b, "bob", a), (a, "alice", b)):
        for dismisser, watcher in ((other, poster), (poster, other)):
            head = f"notice from {poster.name}, dismissed on {dismisser.name} {secrets.token_hex(3)}"
            poster.ok("subnet", "notify", "--from", poster_ep, "--target", "lab", head)
            notices.append((head, poster, dismisser, watcher))
    for head, poster, dismisser, watcher in notices:
        other = watcher if dismisser is poster else dismisser
        wait_for(f"'{head}' on {other.name}", lambda: notif_state(other, head)[0] is not None, bound, 0.5)
    t = now()
    for head, poster, dismisser, watcher in notices:
        _, notif_id = notif_state(dismisser, head)
        res = dismisser.ok("notif", "dismiss", notif_id)
        road.check(f"DISMISSED:{notif_id}" in res.out, res.text)
    pending = list(notices)
    seen_at = {}
    while pending and now() - t < bound:
        for n in list(pending):
            if notif_state(n[3], n[0])[0] == "dismissed":
                seen_at[n[0]] = now() - t
                pending.remove(n)
        time.sleep(0.5)
    for head, poster, dismisser, watcher in notices:
        road.figure(f"a notice {poster.name} posted, dismissed on {dismisser.name}: dismissed on {watcher.name} "
                    f"{secs_text(seen_at.get(head), bound)} later")
    for head, poster, dismisser, watcher in pending:
        road.check(False, f"a dismissal on {dismisser.name} of a notice {poster.name} posted is not seen on "
                          f"{watcher.name} after {bound} s (it shows {notif_state(watcher, head)[0]!r})")


# ---- faults ----------------------------------------------------------------------------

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


# ---- many hosted sessions at the descriptor limit ----------------------------------------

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


def thread_count(pid):
    """The threads a process runs."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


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


def side_by_side(fn, items, workers=4):
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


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


def gone(pid):
    """Whether the process has ended (a zombie counts: it runs no more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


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


# A TCP connection to a port no one listens on, from one host to another: the
# refusal comes back after one round trip of the link (-1: no answer).
ROUND_TRIP = r"""
import socket, sys, time
s = socket.socket()
s.settimeout(5)
t = time.monotonic()
try:
    s.connect((sys.argv[1], 9))
    print(-1)
except ConnectionRefusedError:
    print(time.monotonic() - t)
except OSError:
    print(-1)
"""


def round_trip(src, dst):
    return float(roadnet.sh(*src.host.wrap([sys.executable, "-c", ROUND_TRIP, dst.host.addr])))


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


# The receiver takes none of the sender's packets while it holds them: each
# message's packet is larger than any of the connection's own (acknowledgements,
# keep-alives), and the counter counts those held.
HOLD = """
table inet roadhold {{
  counter held {{ }}
  chain input {{ type filter hook input priority 0; ip saddr {addr} udp length > {size} counter name held; ip saddr {addr} drop; }}
}}"""
HELD_SIZE = 250
# Only the packets of an address larger than a bare acknowledgement dropped.
HOLD_LARGER = """
table inet roadhold {{
  counter held {{ }}
  chain input {{ type filter hook input priority 0; ip saddr {addr} udp length > {size} counter name held drop; }}
}}"""
ACK_SIZE = 60


def held_count(host):
    out = roadnet.sh("ip", "netns", "exec", host.ns, "nft", "list", "counter", "inet", "roadhold", "held",
                     check=False)
    m = re.search(r"packets (\d+)", out)
    return int(m.group(1)) if m else 0


def sends_across(road, sender, receiver, target, listener, tag, what, fault, count=20, seen_from=None,
                 relay_from=None):
    """`count` sends side by side from `sender` to `target`, each message's
    stream written and none of it taken by the receiver (it holds the
    sender's packets) when `fault` happens; then the receiver takes packets
    again. Each send must end delivered once and acknowledged, or refused and
    not delivered; never "not confirmed" (75) for one that was delivered. The
    streams died before the peer took anything, so each is retried on the
    new path and delivered. `seen_from`: the sender's address as the
    receiver sees it (its NAT's), else its own. `relay_from`: the relay's
    address, whose packets larger than its own answers are held too: a send
    left unanswered on the direct path reaches the receiver through the relay
    as well. Returns the seconds from the fault to the last send's end."""
    hold = HOLD.format(addr=seen_from or sender.host.addr, size=HELD_SIZE)
    if relay_from:
        hold = hold.replace(" drop; }", f" drop; ip saddr {relay_from} udp length > {HELD_SIZE} drop; }}", 1)
    receiver.host.nft(hold)
    results = {}

    def one(i):
        res = send(sender, target, tag, f"{tag} {i}", timeout=60)
        results[i] = (res.code, now(), res.secs)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    try:
        for th in threads:
            th.start()
        # Each message's first packet, held; its retransmissions count too, so
        # the sends are given a moment more to write theirs.
        wait_for(f"{count} messages held at {receiver.name}", lambda: held_count(receiver.host) >= count, 60, 0.05)
        time.sleep(0.5)
        early = len(results)
        fault()
        t = now()
    finally:
        roadnet.sh("ip", "netns", "exec", receiver.host.ns, "nft", "delete", "table", "inet", "roadhold",
                   check=False)
        for th in threads:
            th.join()
    road.check(early == 0, f"{early} of the {count} sends ended before {what}")
    codes = {i: c for i, (c, _, _) in results.items()}
    ok = [i for i, c in codes.items() if c == 0]
    failed = [i for i, c in codes.items() if c != 0]
    wait_for(f"the {tag} sends shown", lambda: len([1 for f, _ in received(receiver, listener) if f == tag]) >= len(ok),
             30, 0.2)
    time.sleep(0.5)  # a doubled delivery would show by now
    got = received(receiver, listener)
    lost, dup, _, lied = tally(ok, failed, got, tag)
    shown = {int(b.split()[-1]) for f, b in got if f == tag}
    unconfirmed_delivered = [i for i, c in codes.items() if c == NOT_CONFIRMED and i in shown]
    exits = {}
    for c in codes.values():
        exits[c] = exits.get(c, 0) + 1
    last = max(end for _, end, _ in results.values()) - t
    road.figure(f"{count} sends in flight at {what}: exits {exits}, {len(shown)} delivered, {dup} doubled, "
                f"{lost} acknowledged yet lost, {lied} refused yet delivered; the last ended {last:.2f} s after")
    road.check(lost == dup == lied == 0 and not unconfirmed_delivered,
               f"sends in flight at {what}: exits {exits}, {lost} acknowledged yet lost, {dup} doubled, "
               f"{lied} refused yet delivered, not confirmed yet delivered: {unconfirmed_delivered}")
    road.check(len(ok) == count, f"sends in flight at {what}: {count - len(ok)} of {count} not delivered "
                                 f"(exits {exits}); each was retried on the new path")
    return last


def taken_across(road, sender, receiver, target, listener, tag, what, fault, count=10):
    """`count` sends side by side from `sender` to `target`, each taken by
    the receiver and answered, while the sender drops every packet from the
    receiver larger than a bare acknowledgement (so no answer arrives), when
    `fault` happens; then the sender takes packets again. The receiver
    answers only what it has stored, so it took each message on the old path:
    a send must end delivered (the receiver answers the retry on the new
    path "duplicate") and be shown once, never twice and never "not
    confirmed". Returns the seconds from the fault to the last send's end."""
    # One send first, so that the held ones go on a connection both ends hold.
    warm = send(sender, target, f"{tag}-warm", f"{tag}-warm 0", timeout=30)
    road.check(warm.code == 0, f"before {what}: {warm!r}")
    sender.host.nft(HOLD_LARGER.format(addr=receiver.host.addr, size=ACK_SIZE))
    results = {}

    def one(i):
        res = send(sender, target, tag, f"{tag} {i}", timeout=60)
        results[i] = (res.code, now(), res.out + res.err)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    try:
        for th in threads:
            th.start()
        # Each answer, dropped at the sender; its retransmissions count too.
        wait_for(f"{count} answers from {receiver.name} held", lambda: held_count(sender.host) >= count, 60, 0.05)
        early = len(results)
        fault()
        t = now()
    finally:
        roadnet.sh("ip", "netns", "exec", sender.host.ns, "nft", "delete", "table", "inet", "roadhold",
                   check=False)
        for th in threads:
            th.join()
    road.check(early == 0, f"{early} of the {count} sends ended before {what}, with no answer to hear")
    got = received(receiver, listener)
    codes = {i: c for i, (c, _, _) in results.items()}
    ok = [i for i, c in codes.items() if c == 0]
    lost, dup, _, lied = tally(ok, [i for i, c in codes.items() if c != 0], got, tag)
    exits = {}
    for c in codes.values():
        exits[c] = exits.get(c, 0) + 1
    duplicate = sum(1 for _, _, out in results.values() if "(duplicate)" in out)
    last = max(end for _, end, _ in results.values()) - t
    road.figure(f"{count} sends taken by the receiver, unanswered, at {what}: exits {exits}, {duplicate} answered "
                f"duplicate on the new path, {dup} doubled; the last ended {last:.2f} s after")
    road.check(dup == 0 and lost == 0 and len(ok) == count,
               f"sends taken before {what}: exits {exits}, {dup} doubled, {lost} acknowledged yet lost, "
               f"{lied} refused yet delivered; each one taken must end delivered, once")
    return last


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


# ---- other networks: address lookup, relays -----------------------------------------

LOOKUP_PORT = 6881


def other_networks(road, nat=None, lookup_up=True):
    """Two homes, each behind a router of its own, and a public host holding the
    lookup table's bootstrap node; LAN discovery off, no relay. Every UDP payload
    crossing the run's bridge is kept in the returned file. With `lookup_up`
    false the bootstrap node is left down: `road.start_lookup()` starts it."""
    net = road.bare_net()
    capture = os.path.join(road.dir, "bridge.udp")
    road.helper(net, "sniff.py", capture)
    public = net.add_host()
    road.start_lookup = lambda: road.helper(public, "lookup_node.py", str(LOOKUP_PORT))
    if lookup_up:
        road.start_lookup()
    homes = [net.add_home(nat), net.add_home(nat)]
    daemon = {"relay": "disabled", "lookup_bootstrap": [f"{public.addr}:{LOOKUP_PORT}"]}
    a, b = road.nodes_on(homes, daemon=daemon, env={"VYN_NET_LOCAL_DISCOVERY": "off"})
    return a, b, capture


def captured(path):
    with open(path, "rb") as f:
        return f.read()


@road
def road_lookup_pairing(road):
    a, b, capture = other_networks(road)
    roadlib.create_subnet(a)
    codes = [show_code(a)]
    t = now()
    res = b.vyn("subnet", "join", "lab", "--code", codes[0], timeout=90)
    if res.code != 0 and "wrong code" in res.err:  # the step turned while the meet ran
        codes.append(show_code(a))
        res = b.vyn("subnet", "join", "lab", "--code", codes[-1], timeout=90)
    road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out, f"join across networks: {res!r}")
    road.figure(f"join across two networks found by address lookup: {now() - t:.1f} s")
    for n in (a, b):
        n.id = roadlib.node_ids(n)
    p = listen(b, "bob")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    ok, failed, secs = numbered_sends(a, "bob", "alice", 10)
    wait_for("every accepted message", lambda: len(received(b, p)) >= len(ok), 30, 0.2)
    lost, dup, reord, lied = tally(ok, failed, received(b, p), "alice")
    road.check(not failed and lost == dup == reord == 0, f"sends across networks: {len(failed)} refused, "
               f"{lost} lost, {dup} duplicated, {reord} reordered")
    road.figure(f"cross-network send found by lookup: median {ms(median(secs))}")
    data = captured(capture)
    road.check(b"vyn-core/addr/1" in data, "no address record crossed the bridge")
    for code in codes:
        road.check(code.encode() not in data, "a pairing code crossed the bridge")


LOOKUP_DOWN = 3.0


@road
def road_lookup_node_late(road):
    """The lookup table's bootstrap node comes up only after the member (a)
    created its subnet, as one that restarts would: the puts of a's records
    went to a port nothing listened on. A joiner on another network (b),
    with a code read once the bootstrap node is up, joins within seconds,
    not when a's next step's record goes (the record was put again only at
    its renewal: joins of 30-32 s)."""
    lookup_late_join(road, at_step_end=False)


@road
def road_lookup_node_late_step_end(road):
    """As lookup_node_late, with the subnet created in the last second of a
    step, once the member has found the bootstrap node silent: the code read
    off it is the next step's, whose record the member puts as that step
    starts. That record goes at once as well, while the bootstrap node still
    answers no one: waiting its turn, it waited for the member's next look at
    whether the bootstrap node answers again, and the join took 7-19 s."""
    lookup_late_join(road, at_step_end=True)


def lookup_late_join(road, at_step_end):
    a, b, capture = other_networks(road, lookup_up=False)
    own = hashlib.sha1(bytes.fromhex(roadlib.node_ids(a)) + ADDR_RECORD_SALT).digest()

    def meet_puts_of_a():
        # a's gets of any record but its own (a put starts with one), seen on the bridge.
        asks = (data.split(b"6:target20:", 1) for data, (src, _) in zip(udp_payloads(capture), udp_flows(capture))
                if src == a.host.addr and b"1:q3:get" in data)
        return sum(1 for parts in asks if len(parts) == 2 and parts[1][:20] != own)

    if at_step_end:
        # Once a has told the bootstrap node silent, as after a restart that
        # lasted; then within the step's last second, so that its boundary
        # comes before the code is read.
        wait_for("a telling the lookup table silent",
                 lambda: "have not answered this machine" in a.vyn("node", "status").text, 60, 0.5)
        while not 28.9 <= time.time() % 30 < 29.3:
            time.sleep(0.05)
    else:
        # The step's end, when a puts the next step's record anyway, well after the join's bound.
        clear_of_step_end(margin=25)
    roadlib.create_subnet(a)
    created = now()
    wait_for("the put of a's meet record", meet_puts_of_a, 30, 0.05)
    # Down a few seconds more, as a restart is: a record often changes once
    # more within a second of the create, and that put is lost too.
    time.sleep(max(0.0, created + LOOKUP_DOWN - now()))
    road.start_lookup()
    up = now() - created
    code = show_code(a)
    t = now()
    res = b.vyn("subnet", "join", "lab", "--code", code, timeout=90)
    took = now() - t
    road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out, f"join with the bootstrap node up late: {res!r}")
    where = ", created at a step's end" if at_step_end else ""
    road.figure(f"join across networks with the bootstrap node up {up:.1f} s after the member's subnet{where}: "
                f"{took:.1f} s")
    lookup_peaks_figure(road, [a, b])
    road.check(not lookup_bans(road), f"the bootstrap node banned a node: {lookup_bans(road)}")
    bound = road.recovery_bound(6)
    road.check(took <= bound, f"the join took {took:.1f} s with the bootstrap node up late (at most {bound:.0f} s)")


RELAY_PORT = 3478


def relayed_networks(road, kinds):
    """One node per entry of `kinds`: a home behind a NAT of that kind ("eim",
    "adm"), or on the open network for None; a public host holding the lookup
    table's bootstrap node and a relay (coturn) every node has an account on;
    LAN discovery off. Returns the nodes, the relay's helper, a function that
    starts it again, the capture of the bridge, the relay's password and its
    address."""
    net = road.bare_net()
    capture = os.path.join(road.dir, "bridge.udp")
    road.helper(net, "sniff.py", capture)
    public = net.add_host()
    road.helper(public, "lookup_node.py", str(LOOKUP_PORT))
    user, password = "road", secrets.token_hex(16)
    relay_dir = os.path.join(road.dir, "relay")

    def start_relay():
        return road.helper(public, "relay_node.py", public.addr, str(RELAY_PORT), user, password, relay_dir)

    relay = start_relay()
    hosts = [net.add_home(k) if k else net.add_host() for k in kinds]
    daemon = {"lookup_bootstrap": [f"{public.addr}:{LOOKUP_PORT}"],
              "relay_urls": [f"turn:{public.addr}:{RELAY_PORT}"],
              "relay_username": user, "relay_password": password}
    nodes = road.nodes_on(hosts, daemon=daemon, env={"VYN_NET_LOCAL_DISCOVERY": "off"})
    return nodes, relay, start_relay, capture, password, public.addr


def udp_flows(path):
    """The (source, destination) IPv4 addresses of the UDP datagrams sniff.py
    kept, in the order of udp_payloads."""
    data = captured(path + ".flows")
    return [(socket.inet_ntoa(data[at:at + 4]), socket.inet_ntoa(data[at + 4:at + 8]))
            for at in range(0, len(data) - 7, 8)]


def relay_entries(node):
    """The "Relay" entries of the node's own address record, as its status shows it."""
    addrs = (node.status_json().get("self_addr") or {}).get("addrs") or []
    return [e["Relay"] for e in addrs if "Relay" in e]


def peer_paths(node):
    """Each connected peer node's path ("direct" or "relayed"), as `node status --json` shows it."""
    return {p["node"]: p["path"] for p in node.status_json().get("peer_paths") or []}


def udp_payloads(path):
    """The UDP payloads sniff.py kept, in order."""
    data = captured(path)
    out, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


def relayed_inner(payload):
    """The datagram a relay message carries (ChannelData, or a Send or Data
    indication's DATA attribute); None for anything else."""
    if len(payload) >= 4 and 0x40 <= payload[0] <= 0x4F:
        (n,) = struct.unpack(">H", payload[2:4])
        return payload[4:4 + n] if 4 + n <= len(payload) else None
    if len(payload) >= 20 and payload[4:8] == b"\x21\x12\xa4\x42" and \
            struct.unpack(">H", payload[:2])[0] in (0x0016, 0x0017):
        at = 20
        while at + 4 <= len(payload):
            kind, n = struct.unpack(">HH", payload[at:at + 4])
            if kind == 0x0013:
                return payload[at + 4:at + 4 + n]
            at += 4 + n + (-n % 4)
    return None


def relay_legs(window, relay_addr):
    """The datagrams of a capture window (payload, (source, destination)) that
    a relay message carried on at least one leg, and of those the ones seen
    both going into the relay and coming out of it with the same bytes (on
    the other leg inside a relay message too, or bare from an allocation)."""
    wrapped, into, out_of = set(), set(), set()
    for payload, (src, dst) in window:
        inner = relayed_inner(payload)
        if inner is not None:
            wrapped.add(inner)
        carried = payload if inner is None else inner
        if dst == relay_addr:
            into.add(carried)
        elif src == relay_addr:
            out_of.add(carried)
    return wrapped, wrapped & into & out_of


def paired_across(road, creator, joins):
    """Pairs across the networks: `creator` makes the subnet, then each
    (joiner, member) of `joins` in turn joins with a code read off that member
    (a code read as the step turned is read again)."""
    roadlib.create_subnet(creator)
    codes = []
    for n, member in joins:
        for _ in range(2):
            codes.append(show_code(member))
            res = n.vyn("subnet", "join", "lab", "--code", codes[-1], timeout=90)
            if res.code == 0 or "wrong code" not in res.err:
                break
        road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out, f"join on {n.name}: {res!r}")
        # LAN discovery is off: the search names the relay and the lookup only.
        road.check('Searching for a "lab" member (relay + lookup)…' in res.err, f"join on {n.name}: {res!r}")
    for n in [creator] + [j for j, _ in joins]:
        n.id = roadlib.node_ids(n)
    return codes


@road
def road_nat_relay(road):
    """Homes behind NATs of both kinds in one network. A home behind an
    address-dependent NAT (a, a fresh port per destination) and one behind
    an endpoint-independent NAT (b) reach each other only through the relay;
    two homes behind endpoint-independent NATs (b, d) learn from the relay
    where their NATs show them and end up talking straight; a node on the
    open network (c) is reached directly."""
    (a, b, c, d), relay, start_relay, capture, password, relay_addr = relayed_networks(road, ["adm", "eim", None, "eim"])
    for n in (a, b, c, d):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    for n in (b, d):
        own = [e.get("Ip") for e in (n.status_json().get("self_addr") or {}).get("addrs") or []]
        road.check(any(x and x.startswith(n.host.router.addr + ":") for x in own),
                   f"{n.name} advertises the address its NAT shows it at ({n.host.router.addr}): {own}")
    t = now()
    # a joins c on the open network straight; b and d, behind NATs, join
    # through the relay.
    codes = paired_across(road, c, [(a, c), (b, a), (d, b)])
    road.figure(f"a join across a NAT and two between two NATs through the relay, found by address lookup: "
                f"{now() - t:.1f} s")
    pb = listen(b, "bob")
    pc = listen(c, "carol")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    wait_for("carol in a's registry", lambda: listed_at(a, "carol", c), 60, 0.3)
    ok, failed, relayed = numbered_sends(a, "bob", "alice", 15)
    dok, dfailed, direct = numbered_sends(a, "carol", "alice", 15)
    wait_for("every accepted message", lambda: len(received(b, pb)) >= len(ok) and
             len(received(c, pc)) >= len(dok), 30, 0.2)
    for target, p, sent, refused in ((b, pb, ok, failed), (c, pc, dok, dfailed)):
        lost, dup, reord, _ = tally(sent, refused, received(target, p), "alice")
        road.check(not refused and lost == dup == reord == 0,
                   f"sends to {target.name}: {len(refused)} refused, {lost} lost, {dup} duplicated, {reord} reordered")
    road.figure(f"send through the relay: median {ms(median(relayed))}; direct cross-node send in the same run: "
                f"median {ms(median(direct))}")
    paths = peer_paths(a)
    road.figure(f"a's peer connections as node status shows them: b {paths.get(b.id)}, c {paths.get(c.id)}")
    road.check(paths.get(b.id) == "relayed" and paths.get(c.id) == "direct",
               f"node status names b's path relayed and c's direct: {paths}")
    human = a.ok("node", "status").out
    road.check(f"{b.id}  relayed" in human and f"{c.id}  direct" in human, human)
    # The subnet's node table says the same, per node.
    table, _ = status_nodes(a)
    by_node = {n["node"]: n.get("path") for n in table["nodes"]}
    road.check(by_node.get(b.id) == "relayed" and by_node.get(c.id) == "direct",
               f"subnet status --nodes names b's path relayed and c's direct: {by_node}")
    human = a.ok("subnet", "status", "lab", "--nodes").out
    road.check(re.search(r"\]\s+relayed\n", human) and re.search(r"\]\s+direct\n", human) and " PATH\n" in human,
               human)
    road.check(median(relayed) <= 2 * median(direct),
               f"a relayed send costs at most twice a direct one ({ms(median(relayed))} against "
               f"{ms(median(direct))})")

    # b and d: the first dial between them goes through the relay, whose
    # answer lets the called one dial straight back through both NATs; the
    # punched path then carries their messages, none of them relayed.
    pd = listen(d, "dave")
    wait_for("dave in b's registry", lambda: listed_at(b, "dave", d), 60, 0.3)
    first, first_failed, _ = numbered_sends(b, "dave", "bob-first", 1)
    road.check(not first_failed, f"b's first send to d was refused: {first_failed}")
    t = now()
    wait_for("a direct path between b and d, on both sides",
             lambda: peer_paths(b).get(d.id) == "direct" and peer_paths(d).get(b.id) == "direct", 60, 0.5)
    road.figure(f"a direct path between two endpoint-independent NATs reported {now() - t:.1f} s after b's "
                f"first send to d")
    human = b.ok("node", "status").out
    road.check(f"{d.id}  direct" in human and f"{a.id}  relayed" in human, human)
    before = min(len(udp_payloads(capture)), len(udp_flows(capture)))
    pok, pfailed, punched = numbered_sends(b, "dave", "bob", 15)
    wait_for("every accepted message", lambda: len(received(d, pd)) >= len(first) + len(pok), 30, 0.2)
    lost, dup, reord, _ = tally(pok, pfailed, received(d, pd), "bob")
    road.check(not pfailed and lost == dup == reord == 0,
               f"sends on the punched path: {len(pfailed)} refused, {lost} lost, {dup} duplicated, {reord} reordered")
    road.figure(f"send between two NATs on the punched path: median {ms(median(punched))}")
    window = list(zip(udp_payloads(capture), udp_flows(capture)))[before:]
    bd = {b.host.router.addr, d.host.router.addr}
    straight = sum(1 for _, f in window if set(f) == bd)
    # A packet the relay carried between b and d is inside a relay message at
    # each one's NAT (d talks to a through the relay all the while).
    def carried(router):
        return {x for x in (relayed_inner(p) for p, f in window if router in f) if x}
    between = carried(b.host.router.addr) & carried(d.host.router.addr)
    road.figure(f"while b sent 15 messages to d: {straight} datagrams straight between their NATs, "
                f"{len(between)} packets relayed between them")
    road.check(straight >= 30, f"too few datagrams went straight between b's and d's NATs: {straight}")
    # The relayed connection that gave way may still carry its last few
    # packets (acknowledgements, its close) on a loaded machine; the messages
    # themselves take the punched path, which a relayed run would not.
    road.check(len(between) <= straight // 10,
               f"the relay carried {len(between)} packets between b and d while the path was direct "
               f"({straight} went straight)")

    # What crossed the bridge: the relay carried QUIC packets, each one out
    # exactly as it came in, and no message body or code in the clear.
    payloads = udp_payloads(capture)
    wrapped, through = relay_legs(zip(payloads, udp_flows(capture)), relay_addr)
    road.figure(f"relay messages on the bridge: {len(wrapped)} distinct datagrams carried, "
                f"{len(through)} seen both into and out of the relay unchanged")
    road.check(len(through) >= 30 and len(through) >= len(wrapped) * 9 // 10,
               "the relay did not carry the peers' packets unchanged")
    data = b"".join(payloads)
    for i in ok:
        road.check(f"alice {i}".encode() not in data, "a message body crossed the bridge in the clear")
    for code in codes:
        road.check(code.encode() not in data, "a pairing code crossed the bridge")
    road.check(password.encode() not in data, "the relay password crossed the bridge")

    # The relay goes away: the relayed peer says so in one line, the direct
    # path keeps working, and the relayed one comes back with the relay.
    relay.kill()
    relay.wait()
    t = now()
    # A send through the relay finds it gone: the packets that go unanswered
    # have a ask the relay, whose silence counts it lost within seconds
    # (at rest it is asked at its next refresh instead).
    sender = threading.Thread(target=lambda: send(a, "bob", "alice-lost", "alice-lost 1", timeout=60))
    sender.start()
    lost = wait_for("a's status to report the relay lost",
                    lambda: [l for l in a.ok("node", "status").out.splitlines() if l.startswith("relay: lost")],
                    60, 0.2)
    noticed = now() - t
    road.figure(f"relay killed under a send through it: a reported \"{lost[0]}\" after {noticed:.1f} s")
    road.within(noticed, 5, "a relay killed under a send through it is reported lost within seconds")
    human = a.ok("node", "status").out
    road.check("this node's address: no relay right now (lost: " in human,
               f"a's status reads as if no relay were configured:\n{human}")
    road.check(f"{b.id}  relayed (relay unavailable" in a.ok("node", "status").out or b.id not in peer_paths(a),
               "a relayed peer is shown with the relay's loss")
    dok, dfailed, _ = numbered_sends(a, "carol", "alice-direct", 3)
    road.check(not dfailed, "a direct path stopped working when the relay went away")
    pok, pfailed, _ = numbered_sends(b, "dave", "bob-direct", 3)
    road.check(not pfailed and peer_paths(b).get(d.id) == "direct",
               f"the punched path stopped working when the relay went away: {len(pfailed)} refused, "
               f"b's paths {peer_paths(b)}")
    # The relay back: a, which counted it lost, allocates anew within a
    # second of its return, and a's next send reaches b on their new relayed
    # addresses once b has one too.
    sender.join()
    t = now()
    start_relay()
    wait_for("a's relay back", lambda: (a.status_json().get("relay_state") or "").startswith("relayed at"), 60, 0.2)
    allocated = now() - t
    before = min(len(udp_payloads(capture)), len(udp_flows(capture)))
    back, tries = reach_again(road, a, "bob", "relayed path after the relay's return", bound=90)
    delivered = now() - t if back is not None else None
    road.figure(f"relay back: a's allocation back {allocated:.1f} s after the relay's start; a relayed send "
                f"delivered {secs_text(delivered, 90)} after the start ({tries} tries)")
    # Both ends hold new relayed addresses, which each learns from the other's
    # record in the lookup table: the record lands on the bootstrap nodes at
    # once, not after the table's lookup has timed out on the nodes behind NATs.
    # A node that sent nothing through the relay while it was down (b)
    # learns that the relay restarted, and forgot b's allocation, only from
    # the answer to its next allocation refresh: a's first send waits for
    # that, so those refreshes come often enough to hold this.
    road.check(delivered is not None and delivered <= road.recovery_bound(5),
               f"a relayed send delivered {secs_text(delivered, 90)} after the relay's return (goal 5 s)")
    # The send went through the relay: a's node names the path relayed, and
    # what a's NAT exchanged with the relay meanwhile went through it.
    road.check(peer_paths(a).get(b.id) == "relayed", f"a's path to b is not relayed again: {peer_paths(a)}")
    router = a.host.router.addr
    window = list(zip(udp_payloads(capture), udp_flows(capture)))[before:]
    _, through = relay_legs(window, relay_addr)
    through &= {relayed_inner(p) or p for p, f in window if router in f}
    road.figure(f"relay back: {len(through)} datagrams of a's carried through the relay unchanged")
    road.check(through, "the send that came back did not go through the relay")

    for n in (a, b, c, d):
        road.check(n.log_text(), f"{n.name} wrote no daemon log to search")
        road.check(password not in n.log_text(), f"the relay password is in {n.name}'s daemon log")
        road.check(password not in n.ok("--json", "node", "status").out + n.ok("node", "status").out,
                   f"the relay password is in {n.name}'s status")


def stun_released(window, relay_addr, router):
    """Whether the relay answered a Refresh of lifetime 0 from `router`'s
    side with a success in this capture window: an allocation given back."""
    for payload, (src, dst) in window:
        if src != relay_addr or dst != router or len(payload) < 20 or payload[4:8] != b"\x21\x12\xa4\x42":
            continue
        if struct.unpack(">H", payload[:2])[0] != 0x0104:  # Refresh success
            continue
        at = 20
        while at + 4 <= len(payload):
            kind, n = struct.unpack(">HH", payload[at:at + 4])
            if kind == 0x000D and n == 4 and payload[at + 4:at + 8] == bytes(4):
                return True
            at += 4 + n + (-n % 4)
    return False


def relay_state(node):
    return node.status_json().get("relay_state") or ""


def relay_back(road, node, what):
    """Starts `node` again and waits for its relay: the seconds from the start
    until status shows the relayed address, and how long the start took."""
    t = now()
    node.start()
    started = now() - t
    wait_for(f"{node.name}'s relay back after {what}", lambda: relay_state(node).startswith("relayed at"), 90, 0.2)
    return now() - t, started


@road
def road_nat_relay_faults(road):
    """A node behind an address-dependent NAT (a) and one behind an
    endpoint-independent NAT (b), reaching each other only through the relay.
    A loss burst at a's NAT costs a neither its allocation nor a message.
    Each restarts on the port of its last run, which its NAT maps to the same
    public address and port the relay still holds an allocation for: a's
    daemon is killed, b's stopped cleanly (which gives its allocation back).
    Either has its relay again within seconds of the start, and a's relayed
    sends get through."""
    (a, b), relay, _, capture, password, relay_addr = relayed_networks(road, ["adm", "eim"])
    for n in (a, b):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    paired_across(road, a, [(b, a)])
    pb = listen(b, "bob")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    ok, failed, _ = numbered_sends(a, "bob", "alice", 3)
    road.check(not failed and peer_paths(a).get(b.id) == "relayed",
               f"relayed sends before the restarts: {len(failed)} refused, a's paths {peer_paths(a)}")
    road.check("NET_RELAY: relayed at turn://" in a.log_text(), "a's log says nothing of its relay")

    # 20 % loss both ways at a's NAT for 40 s: a keeps its allocation all
    # along (status shows the same relayed address at every look, and the log
    # no change of the relay's state), and what it sends through the relay
    # meanwhile is neither lost nor doubled.
    held = relay_state(a)
    changes = a.log_text().count("NET_RELAY: ")
    pid = a.daemon_pid()
    states, stop = [], threading.Event()

    def watch():
        while not stop.is_set():
            res = a.vyn("--json", "node", "status", timeout=60)
            if res.code == 0:
                states.append(res.json().get("relay_state") or "")
            stop.wait(0.5)

    watcher = threading.Thread(target=watch)
    a.host.router.lose_forwarded(20)
    t = now()
    watcher.start()
    try:
        lok, lfailed, lsecs = numbered_sends(a, "bob", "lossy", 100, timeout=60, within=30)
        stop.wait(max(0.0, 40 - (now() - t)))
    finally:
        a.host.router.unlose_forwarded()
        stop.set()
        watcher.join()
    burst = now() - t
    wait_for("the sends accepted under loss", lambda: len([1 for f, _ in received(b, pb) if f == "lossy"]) >=
             len(lok), 30, 0.2)
    lost, dup, _, lied = tally(lok, lfailed, received(b, pb), "lossy")
    others = sorted(set(states) - {held})
    road.figure(f"20 % loss at a's NAT for {burst:.0f} s: relay state the same at {states.count(held)} of "
                f"{len(states)} looks ({others or 'no other state'}); {len(lok)} of {len(lsecs)} relayed sends "
                f"accepted, {lost} lost, {dup} duplicated, {lied} refused yet delivered, send median "
                f"{ms(median(lsecs))}")
    if others:
        # What a's daemon said meanwhile, so a failure on a machine that is
        # gone still tells whether the daemon restarted and how the relay went.
        said = [line for line in a.log_text().splitlines()
                if line.startswith("NET_RELAY: ") or "Sanitizer" in line or "runtime error" in line]
        road.log(f"a's daemon pid {pid} before the loss, {a.daemon_pid()} after; its relay lines: {said}")
        others.append(f"daemon pid {pid} -> {a.daemon_pid()}; relay lines since: {said[changes:]}")
    road.check(len(states) >= 10 and not others, f"a's relay did not hold through the loss: {others}")
    road.check(a.log_text().count("NET_RELAY: ") == changes,
               "a's log shows the relay's state changing under the loss")
    road.check(lost == dup == lied == 0, "a relayed send under loss was lost, doubled, or refused yet delivered")
    recovery, tries = reach_again(road, a, "bob", "a's relayed send after the loss", bound=60)
    road.figure(f"after the loss burst: a relayed send got through {secs_text(recovery, 60)} ({tries} tries)")
    road.check(recovery is not None, "no relayed send got through after the loss burst")

    # kill -9 of a: nothing gave the allocation back, so the relay still
    # holds it for the NAT's mapping the new process sends from.
    old = relay_state(a)
    os.kill(a.daemon_pid(), signal.SIGKILL)
    back, started = relay_back(road, a, "its kill -9")
    road.check("NET_RELAY: allocating: giving back the allocation" in a.log_text(),
               "a's log does not say it gave back the allocation its last run left")
    road.figure(f"relay back after a kill -9 behind an address-dependent NAT: {back:.1f} s after the start "
                f"(the start took {started:.1f} s; before: {old}, after: {relay_state(a)})")
    road.within(back, 5, "a node killed behind a NAT has its relay again within 5 s of its start")
    recovery, tries = reach_again(road, a, "bob", "a's relayed send after its restart", bound=90)
    road.figure(f"after a's kill -9: a relayed send got through {secs_text(recovery, 90)} after the relay "
                f"came back ({tries} tries)")
    # The send may find the punched path as well as the relayed one: a build
    # that punches faster goes straight.
    road.check(recovery is not None and peer_paths(a).get(b.id) in ("relayed", "direct"),
               f"a's send after its restart: {secs_text(recovery, 90)}, paths {peer_paths(a)}")

    # A clean stop of b gives its allocation back: the relay's answer to the
    # release crosses b's NAT before the daemon has gone.
    before = min(len(udp_payloads(capture)), len(udp_flows(capture)))
    pb.kill()
    pb.wait()
    b.stop()
    # The capture may trail the bridge by a moment on a loaded machine.
    released = None
    try:
        released = wait_for("the relay's answer to b's release", lambda: stun_released(
            list(zip(udp_payloads(capture), udp_flows(capture)))[before:], relay_addr, b.host.router.addr), 10, 0.2)
    except RoadFailed:
        pass
    road.check(released, "b's clean stop did not give its allocation back to the relay")
    # A daemon.json that other users may read (as an editor may leave it)
    # holds the relay's password: the start makes it the owner's alone.
    config = os.path.join(b.home, "daemon.json")
    os.chmod(config, 0o644)
    back, started = relay_back(road, b, "a clean stop")
    road.check(os.stat(config).st_mode & 0o777 == 0o600,
               f"b's daemon.json with the relay password is still mode {os.stat(config).st_mode & 0o777:o}")
    road.figure(f"relay back after a clean stop and start behind an endpoint-independent NAT: {back:.1f} s "
                f"after the start (the start took {started:.1f} s)")
    road.within(back, 5, "a node stopped and started behind a NAT has its relay again within 5 s of its start")
    pb = listen(b, "bob")
    recovery, tries = reach_again(road, a, "bob", "a's relayed send after b's restart", bound=90)
    road.figure(f"after b's clean restart: a relayed send got through {secs_text(recovery, 90)} "
                f"({tries} tries)")
    road.check(recovery is not None, "no relayed send reached b after its clean restart")

    for n in (a, b):
        road.check(password not in n.log_text(), f"the relay password is in {n.name}'s daemon log")


def first_delivered(road, node, targets, bound):
    """From now, each target's first send from `node` delivered, tried side
    by side: {target: (seconds from now to the end of that send, or None
    when none got through within `bound`; tries)}."""
    t = now()
    got = {}

    def run(target):
        recovery, tries = reach_again(road, node, target, f"{node.name}'s send to {target}", bound)
        got[target] = (now() - t if recovery is not None else None, tries)

    threads = [threading.Thread(target=run, args=(x,)) for x in targets]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return got


@road
def road_nat_recovery(road):
    """A node behind an address-dependent NAT (a) reaches b, behind an
    endpoint-independent NAT, only through the relay, and c on the open
    network straight. a's NAT forgets every mapping, then a's LAN address
    changes: each time the NAT shows a at a new address and port, which the
    relay holds no allocation for, and a's next sends reach b through the
    relay and c straight within seconds, none lost or doubled."""
    (a, b, c), _, _, _, _, relay_addr = relayed_networks(road, ["adm", "eim", None])
    # Nothing goes straight between a and b's NAT, so what comes back after
    # each fault is the relayed path (a punch that the NATs let through after
    # a flush would otherwise take its place).
    a.host.cut_from(b.host.router)
    for n in (a, b, c):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    paired_across(road, c, [(a, c), (b, a)])
    pb = listen(b, "bob")
    pc = listen(c, "carol")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    wait_for("carol in a's registry", lambda: listed_at(a, "carol", c), 60, 0.3)
    for target in ("bob", "carol"):
        ok, failed, _ = numbered_sends(a, target, "warm", 2)
        road.check(not failed, f"sends to {target} before the faults: {len(failed)} refused")
    road.check(peer_paths(a).get(b.id) == "relayed" and peer_paths(a).get(c.id) == "direct",
               f"a's paths before the faults: {peer_paths(a)}")
    bound = 30
    flush = a.host.router.flush_conntrack
    # The move comes with sends in flight straight to c, and the second flush
    # within a minute of it, on the path the move left.
    faults = (("the NAT's mappings flushed", "flushed", flush, False),
              ("a's LAN address changed", "moved", lambda: a.host.move_address(200), True),
              ("the NAT's mappings flushed after the move", "reflushed", flush, False))
    for fault, tag, do, in_flight in faults:
        relayed_at = relay_state(a)
        if in_flight:
            last = sends_across(road, a, c, "carol", pc, f"{tag}f", fault, do, seen_from=a.host.router.addr,
                                relay_from=relay_addr)
            road.within(last, 5, f"{fault}: every send in flight straight to c ends within 5 s")
        else:
            do()
        got = first_delivered(road, a, ["bob", "carol"], bound)
        (relayed, rtries), (direct, dtries) = got["bob"], got["carol"]
        road.figure(f"{fault} behind an address-dependent NAT: relayed send to b delivered "
                    f"{secs_text(relayed, bound)} after ({rtries} tries), direct send to c "
                    f"{secs_text(direct, bound)} after ({dtries} tries); relay before: {relayed_at}, "
                    f"after: {relay_state(a)}")
        road.within(relayed, 5, f"{fault}: a's relayed path to b is back within 5 s")
        # Before the move, straight to c the connection may be one c dialled,
        # whose packets c then takes only from where it dialled: it ends once
        # silent for the peer-silence bound (5 s) and the send dials afresh.
        # After the move it is the one a dialled from its new address, which
        # follows a's new mapping at once.
        if tag == "flushed":
            road.within(direct, 8, f"{fault}: a's direct path to c is back within the silence bound and a dial")
        else:
            road.within(direct, 5, f"{fault}: a's direct path to c is back within 5 s")
        # The fault cost a its allocation (the relay saw it at a new address),
        # so the send that got through came over the path built again on the
        # new one; status may show a second connection beside it as well.
        road.check(relay_state(a) != relayed_at and relay_state(a).startswith("relayed at"),
                   f"{fault}: a's relay did not move to a new allocation: {relayed_at} -> {relay_state(a)}")
        road.check(peer_paths(a).get(b.id) in ("relayed", "direct"), f"{fault}: a holds no path to b: {peer_paths(a)}")
        road.check(peer_paths(a).get(c.id) == "direct", f"{fault}: a's path to c is not direct: {peer_paths(a)}")
        # What follows goes through as before, none of it lost or doubled.
        for target, p, node in (("bob", pb, b), ("carol", pc, c)):
            ok, failed, _ = numbered_sends(a, target, tag, 5)
            wait_for(f"the sends to {target} after: {fault}",
                     lambda: len([1 for f, _ in received(node, p) if f == tag]) >= len(ok), 30, 0.2)
            lost, dup, _, lied = tally(ok, failed, received(node, p), tag)
            road.check(len(ok) == 5 and lost == dup == lied == 0,
                       f"sends to {target} after {fault}: {len(ok)} of 5 accepted, {lost} lost, {dup} doubled")


@road
def road_nat_first_move_busy(road):
    """Two homes behind port-keeping NATs (`masquerade`) on a fresh direct
    path, five senders going each way; a's LAN address changes for the
    first time (to an address it never had). Every send ends delivered once,
    or refused and not delivered, none lost or doubled. Open goal: no send
    around the change takes more than a second (the sends in flight at it
    wait 6-7 s both ways today, each for the path to come back)."""
    (a, b), _, _, _, _, _ = relayed_networks(road, ["eim", "eim"])
    paired_across(road, b, [(a, b)])
    pa, pb = listen(a, "alice"), listen(b, "bob")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    wait_for("alice in b's registry", lambda: listed_at(b, "alice", a), 60, 0.3)
    wait_for("a's path to b direct", lambda: peer_paths(a).get(b.id) == "direct", 30, 0.2)
    stop = threading.Event()
    results = {}  # sender tag: [(index, started, secs, exit)]

    def sender(node, target, tag):
        mine = results.setdefault(tag, [])
        i = 0
        while not stop.is_set():
            t0 = now()
            res = send(node, target, tag, f"{tag} {i}", timeout=60)
            mine.append((i, t0, res.secs, res.code))
            i += 1

    ways = [(a, "bob", f"a{k}") for k in range(5)] + [(b, "alice", f"b{k}") for k in range(5)]
    threads = [threading.Thread(target=sender, args=way) for way in ways]
    for th in threads:
        th.start()
    try:
        wait_for("every sender under way", lambda: all(len(results.get(tag, [])) >= 3 for _, _, tag in ways),
                 30, 0.05)
        a.host.move_address(200)
        moved = now()
        # Past the bound of one operation: a send that waited it out has ended.
        wait_for("the sends around the move ended", lambda: all(
            any(t0 > moved + 11 for _, t0, _, _ in results[tag]) for _, _, tag in ways), 60, 0.2)
    finally:
        stop.set()
        for th in threads:
            th.join()
    around = [(tag, t0 - moved, secs, code) for tag, rows in results.items() for _, t0, secs, code in rows
              if t0 + secs > moved and t0 < moved + 11]
    slow = sorted(((tag, round(start, 2), round(secs, 2), code) for tag, start, secs, code in around if secs > 1),
                  key=lambda x: -x[2])
    exits = {}
    for _, _, _, code in around:
        exits[code] = exits.get(code, 0) + 1
    worst = {side: max([secs for tag, _, secs, _ in around if tag[0] == side] or [0]) for side in "ab"}
    road.figure(f"a's first LAN address change behind a port-keeping NAT, five senders each way on a direct path: "
                f"{len(around)} sends around it, exits {exits}; the longest from a {worst['a']:.2f} s, from b "
                f"{worst['b']:.2f} s; {len(slow)} over 1 s; path after: {peer_paths(a).get(b.id)}")
    for node, p, side in ((b, pb, "a"), (a, pa, "b")):
        for _, _, tag in [w for w in ways if w[2][0] == side]:
            rows = results[tag]
            ok = [i for i, _, _, code in rows if code == 0]
            wait_for(f"{tag}'s sends shown", lambda tag=tag, ok=ok: len(
                [1 for f, _ in received(node, p) if f == tag]) >= len(ok), 30, 0.2)
            lost, dup, _, lied = tally(ok, [i for i, _, _, code in rows if code not in (0, NOT_CONFIRMED)],
                                       received(node, p), tag)
            road.check(lost == dup == lied == 0, f"{tag}: {lost} acknowledged yet lost, {dup} doubled, "
                                                 f"{lied} refused yet delivered")
    road.expect_open("204", not slow, f"no send around a's first address change takes over 1 s: {slow[:6]}")


def shown_offline(node, gone, subnet="lab"):
    """Whether `node`'s views hold `gone` offline: no connection to it in
    `node status` (its paths and the peers its health counts connected),
    and its row in `subnet status --nodes` (of `subnet`) offline."""
    status = node.status_json()
    if gone.id in {p["node"] for p in status.get("peer_paths") or []}:
        return False
    if gone.id in set((status.get("peer_health") or {}).get("connected") or []):
        return False
    rows = {r["node"]: r for r in status_nodes(node, subnet)[0]["nodes"]}
    return gone.id in rows and not rows[gone.id]["online"]


@road
def road_stopped_node_goodbye(road):
    """A node behind an address-dependent NAT (a), reached by b through the
    relay and by c straight, is stopped cleanly: it says goodbye to the
    peers it holds connections to, and both show it offline within seconds
    (its endpoints, which their registries list, with it). Started again,
    it is shown online again."""
    (a, b, c), _, _, _, _, _ = relayed_networks(road, ["adm", "eim", None])
    for n in (a, b, c):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    paired_across(road, c, [(a, c), (b, a)])
    pa = listen(a, "alice")
    for n in (b, c):
        wait_for(f"alice in {n.name}'s registry", lambda n=n: listed_at(n, "alice", a), 60, 0.3)
        ok, failed, _ = numbered_sends(n, "alice", n.name, 1)
        road.check(not failed, f"{n.name}'s send to alice before the stop was refused")
        wait_for(f"{n.name} shows a online", lambda n=n: a.id in peer_paths(n) and
                 {r["node"]: r["online"] for r in status_nodes(n)[0]["nodes"]}.get(a.id), 60, 0.3)
    paths = {n.name: peer_paths(n).get(a.id) for n in (b, c)}
    pa.kill()
    pa.wait()
    t = now()
    a.stop()
    stopped = now() - t
    seen, watch = {}, 90
    while len(seen) < 2 and now() - t < watch:
        for n in (b, c):
            if n.name not in seen and shown_offline(n, a):
                seen[n.name] = now() - t
        time.sleep(0.1)
    road.figure(f"a stopped cleanly (the stop took {stopped:.1f} s): shown offline at " +
                ", ".join(f"{n.name} ({paths[n.name]}) {secs_text(seen.get(n.name), watch)}" for n in (b, c)) +
                " after the stop began")
    for n in (b, c):
        road.within(seen.get(n.name), 5, f"{n.name}'s views show the stopped a offline within 5 s of the stop")
    # The goodbye is no mark that outlives the node's return.
    a.start()
    t = now()
    for n in (b, c):
        wait_for(f"{n.name} shows a online again", lambda n=n: not shown_offline(n, a) and
                 {r["node"]: r["online"] for r in status_nodes(n)[0]["nodes"]}.get(a.id), 60, 0.3)
    road.figure(f"a started again: shown online at b and c {now() - t:.1f} s after the start")


def settled_threads(pid, ceiling, bound):
    """Waits, up to `bound` seconds, until the process runs at most `ceiling`
    threads: the seconds it took (None: it did not) and the count then."""
    t = now()
    while True:
        count = thread_count(pid)
        if count <= ceiling:
            return now() - t, count
        if now() - t > bound:
            return None, count
        time.sleep(0.1)


@road
def road_status_poll_threads(road):
    """Two members of a's subnet go, b stopped cleanly and c's daemon killed
    -9, and a user polls `vyn subnet status --nodes` on a every 50 ms for
    20 s, as a `watch` or a prompt does. Each look asks a's daemon to dial the
    members nothing vouches for; it dials each one at a time, on threads that
    end with the dials. a's daemon runs about the threads it ran before the
    polling while it lasts, and is back to them soon after."""
    # A pump period of 3 s: a's views stop vouching for a node they last
    # heard of within three periods 9 s after, not 90 s.
    net = roadnet.Net(3)
    road.nets.append(net)
    a, b, c = road.nodes_on(net.hosts, daemon={"relay": "disabled", "registry_pump_period_ms": 3000})
    pair_all(road, [a, b, c])
    wait_for("a connected to b and c", lambda: {b.id, c.id} <= set(peer_paths(a)), 60, 0.3)
    pid = a.daemon_pid()
    road.check(pid, "no daemon pid on a")
    before = thread_count(pid)
    b.stop()
    c_pid = c.daemon_pid()
    os.kill(c_pid, signal.SIGKILL)
    # The polling begins once a's views no longer vouch for either: until
    # then they show them online, and nothing is dialled.
    wait_for("a showing neither b nor c online", lambda: not any(
        r["online"] for r in status_nodes(a)[0]["nodes"] if r["node"] in (b.id, c.id)), 90, 0.3)
    start = thread_count(pid)
    calls, peak, t = 0, start, now()
    while now() - t < 20:
        a.ok("subnet", "status", "--nodes")
        calls += 1
        peak = max(peak, thread_count(pid))
        time.sleep(0.05)
    end = thread_count(pid)
    # A dial to a node that does not answer ends at the dial bound (10 s).
    took, settled = settled_threads(pid, before + 2, 30)
    road.figure(f"a's daemon threads: {before} with b and c connected, {start} once both were gone; "
                f"{calls} calls of subnet status --nodes in 20 s: peak {peak}, {end} at the last call, "
                f"{settled} {secs_text(took, 30)} after it")
    road.check(peak <= before + 8, f"polled subnet status leaves a's daemon about its threads: {before} before, "
                                   f"peak {peak} over {calls} calls")
    road.check(took is not None, f"a's daemon is back to its threads within 30 s of the polling's end: "
                                 f"{before} before, {settled} 30 s after")
    # Nothing stays dialled for good: b, started again, is shown online.
    b.start()
    wait_for("a shows b online again", lambda: {r["node"]: r["online"] for r in status_nodes(a)[0]["nodes"]}.get(b.id),
             60, 0.3)


@road
def road_status_after_join(road):
    """Three fresh machines pair: a creates the subnet, b and then c join
    it. At the moment each join's last line tells the user to look, the
    `subnet status --nodes` of every machine paired so far shows no live
    member offline: each is online, or shown as being dialled."""
    a, b, c = road.net(3)
    roadlib.create_subnet(a)
    paired_so_far = [a]
    for joiner in (b, c):
        roadlib.join(joiner, a)
        paired_so_far.append(joiner)
        for n in [joiner] + [m for m in paired_so_far if m is not joiner]:
            text = n.ok("subnet", "status", "lab", "--nodes").out
            road.log(text)
            rows = [line.split() for line in text.splitlines()[2:] if line.startswith("  ")]
            road.figure(f"after {joiner.name}'s join, {n.name} shows " +
                        ", ".join(f"{r[0]} {r[1]}" for r in rows if len(r) > 1))
            road.check("offline" not in text,
                       f"right after {joiner.name}'s join, {n.name} shows no live member offline:\n{text}")
    for n in (a, b, c):
        n.id = roadlib.node_ids(n)
    # Those being dialled are online soon after.
    for n in (a, b, c):
        wait_for(f"{n.name} sees all three online",
                 lambda n=n: all(r["online"] for r in status_nodes(n)[0]["nodes"]), 10, 0.1)
    # A member that is gone is not shown as being dialled for long: once a
    # dial to it has gone unanswered, it is offline.
    os.kill(c.daemon_pid(), signal.SIGKILL)
    wait_for("a holding no connection to c", lambda: c.id not in peer_paths(a), 90, 0.3)
    t = now()
    def c_offline():
        row = {r["node"]: r for r in status_nodes(a)[0]["nodes"]}[c.id]
        return not row["online"] and not row.get("dialling")

    wait_for("a shows the killed c offline", c_offline, 40, 0.3)
    road.figure(f"c killed: a shows it offline {now() - t:.1f} s after its connection went")


@road
def road_nat_flush_direct(road):
    """A node behind the common home router's NAT (a: Linux `masquerade`,
    which keeps the port for every destination) and one on the open network
    (c) on a settled direct path, each sending to the other. a's NAT forgets
    every mapping, six times over, and keeps a's port: a's looks at the relay
    show the mapping it had, so a learns nothing, and the NAT drops what c
    sends until a sends to c. In the even rounds a sends first after the
    flush, which opens its NAT, and its send goes through within a second. In
    the odd rounds c sends first while a has nothing to send: c's direct send
    unanswered for a moment has c dial a through a's relay, the connection
    coming in has a ask its direct ones to c, whose pings open a's NAT, so
    c's send goes through within a second, not once c has waited out a's
    silence (5 s) and gone over the relay (11 s in all, and the path left
    relayed). The path stays direct, and none of what follows is lost or
    doubled."""
    flush_direct_rounds(road, "eim")


@road
def road_nat_flush_direct_remapped(road):
    """As nat_flush_direct, behind an address-dependent NAT that maps a to a
    fresh port at the flush. In the even rounds a sends first after the
    flush, and its send goes through within a second: a's packets leave from
    a new mapping, which c follows on a connection a dialled, and on one c
    dialled a learns of its new mapping from the relay and dials c afresh. In
    the odd rounds c sends first, to the mapping that is gone, while a has
    nothing to send: a behind a NAT with a peer connected looks at the relay
    every second, learns of its new mapping there and pings c from it at
    once, so c's send goes through within a second, not when a's keep-alive
    comes (15 s), and the path stays direct. c then asks the connection it
    dialled to a, which still sends to the mapping that went, rather than
    wait out a's silence on it (5 s) when c's send took that one. None of
    what follows is lost or doubled."""
    flush_direct_rounds(road, "adm")


def flush_direct_rounds(road, nat):
    """Six flushes of the NAT (`nat`) of a, on a settled direct path to c on
    the open network, the first send after each within 1 s: a's in the even
    rounds, c's in the odd ones."""
    (a, c), _, _, _, _, _ = relayed_networks(road, [nat, None])
    paired_across(road, c, [(a, c)])
    pa, pc = listen(a, "alice"), listen(c, "carol")
    wait_for("carol in a's registry", lambda: listed_at(a, "carol", c), 60, 0.3)
    wait_for("alice in c's registry", lambda: listed_at(c, "alice", a), 60, 0.3)
    # c's pump may reach a through the relay before a's reaches c straight;
    # a's punch back to c then makes the path direct a moment later.
    wait_for("a's path to c direct", lambda: peer_paths(a).get(c.id) == "direct", 30, 0.2)
    took, bound = [], 30
    for i in range(6):
        # Settled: both ways sent on, and the path direct.
        for node, target in ((a, "carol"), (c, "alice"), (a, "carol")):
            ok, failed, _ = numbered_sends(node, target, f"settle{i}", 1)
            road.check(not failed, f"round {i}: {node.name}'s send to {target} before the flush was refused")
        # After c's send over the relay in the round before, a's punch back
        # makes the path direct again a moment later (longer on a slow machine).
        wait_for(f"round {i}: a's path to c direct again", lambda: peer_paths(a).get(c.id) == "direct", 30, 0.2)
        sender, target, receiver, p = (a, "carol", c, pc) if i % 2 == 0 else (c, "alice", a, pa)
        if i % 2:
            # Anywhere between two of a's looks at the relay, not just after one.
            time.sleep(random.random())
        seen = len(received(receiver, p))
        a.host.router.flush_conntrack()
        (secs, tries), = first_delivered(road, sender, [target], bound).values()
        took.append((sender.name, secs, tries))
        road.log(f"round {i}: {sender.name}'s send to {target} delivered {secs_text(secs, bound)} after the flush "
                 f"({tries} tries)")
        tag = f"after{i}"
        ok, failed, _ = numbered_sends(sender, target, tag, 3)
        wait_for(f"round {i}: the sends after the flush",
                 lambda: len([1 for f, _ in received(receiver, p) if f == tag]) >= len(ok), 30, 0.2)
        lost, dup, _, lied = tally(ok, failed, received(receiver, p), tag)
        road.check(len(ok) == 3 and lost == dup == lied == 0,
                   f"round {i}: sends after the flush: {len(ok)} of 3 accepted, {lost} lost, {dup} doubled")
        # The first send may have gone on two paths, under one operation id:
        # each of its tries was taken once.
        probes = [body for f, body in received(receiver, p)[seen:] if f == "probe"]
        road.check(probes and len(probes) == len(set(probes)),
                   f"round {i}: the first sends after the flush, as {receiver.name} took them: {probes}")
    road.figure(f"a's NAT ({nat}) flushed on a settled direct path, six times: the first send after it "
                "delivered after " +
                ", ".join(f"{secs_text(s, bound)} from {n} ({t} tries)" for n, s, t in took))
    for i, (name, secs, _) in enumerate(took):
        if i % 2 == 0:
            road.within(secs, 1, f"round {i}: a's send to c goes through within 1 s of the flush")
        else:
            road.within(secs, 1, f"round {i}: c's send to a goes through within 1 s of the flush")
    # After c's send over the relay in the last round, as after the others,
    # a's punch back makes the path direct again a moment later: on a busy
    # two-core machine the check at one instant found it still relayed.
    wait_for("a's path to c direct at the end", lambda: peer_paths(a).get(c.id) == "direct", 30, 0.2)


def code_read_with(node, left, name="lab"):
    """The member's code read off `vyn subnet show-code` when its 30 s step
    has about `left` seconds to go; returns the code and the seconds the step
    had left once it was read."""
    for _ in range(3):
        wait = (30 - time.time() % 30 - left) % 30
        time.sleep(wait)
        res = node.ok("subnet", "show-code", name)
        read = time.time()
        m = re.match(r"(\d{6})\n", res.out)
        node.road.check(m is not None, f"show-code printed no code first:\n{res!r}")
        secret = re.search(r"secret=([A-Z2-7]+)", res.out).group(1)
        if totp(secret, read) == m.group(1):  # not read across a turn of the step
            return m.group(1), 30 - read % 30
    raise RoadFailed("no code could be read within one step")


@road
def road_nat_join(road):
    """Joins across two NATs, found through the lookup table and reached
    through the relay or straight, with the code read early, halfway and
    late in its 30 s step: each join takes seconds, and a code read with
    5 s or more left is never refused as expired."""
    (a, b, c, d), _, _, capture, _, _ = relayed_networks(road, ["eim", "adm", "eim", "adm"])
    for n in (a, b, c, d):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    roadlib.create_subnet(a)
    times = []
    for n, left in ((b, 25), (c, 10), (d, 6)):
        code, had = code_read_with(a, left)
        t = now()
        res = n.vyn("subnet", "join", "lab", "--code", code, timeout=120)
        took = now() - t
        road.figure(f"join across two NATs ({n.host.nat} joiner, eim member), code read with {had:.1f} s "
                    f"left: {'joined' if res.code == 0 else 'FAILED'} after {took:.1f} s")
        road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out,
                   f"join on {n.name} with a code read with {had:.1f} s left: {res!r}")
        times.append((took, had, n))
    # The goal holds on the build users run; a sanitized one gets twice it,
    # which still tells a join that dials the member's addresses one by one
    # (12 s there). The first join after the daemons start is held to it too:
    # the member's meet record lands on the bootstrap nodes as it is put,
    # rather than once the table's lookup has timed out on the nodes behind
    # NATs (14 s).
    bound = 6 if roadlib.SANITIZED else 3
    for took, had, n in times:
        road.check(took <= bound,
                   f"the join on {n.name} with a code read with {had:.1f} s left took {took:.1f} s (bound {bound} s)")
    # Each code was read with 5 s or more to go: its first ceremony ran in
    # the step it was read in, so none was refused and retried.
    failed = [l for l in a.log_text().splitlines() if "PAIRING_ATTEMPT_FAIL" in l]
    road.check(not failed, f"the member refused {len(failed)} ceremonies of codes read in time: {failed}")
    for _, had, n in times:
        road.check("code had just rotated" not in n.log_text(),
                   f"{n.name}'s join, its code read with {had:.1f} s left, went through on the retry")


@road
def road_join_after_relay_restart(road):
    """A member behind an address-dependent NAT (a), reached only through the
    relay, and a joiner behind an endpoint-independent one (b). The relay is
    killed and started again, which costs a its relayed address: a's meet
    answers keep handing out the address of now, so each join that follows
    takes seconds. The member's meet endpoints of the steps that came before
    the restart answer as well as those after it, and a joiner takes
    whichever answers first: answers read when a step's endpoints came up
    sent every joiner to the address the relay had forgotten."""
    (a, b), relay, start_relay, _, _, _ = relayed_networks(road, ["adm", "eim"])
    for n in (a, b):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    names = ["lab", "lab2", "lab3"]
    for name in names:
        roadlib.create_subnet(a, name)
    before = relay_state(a)
    relay.kill()
    relay.wait()
    wait_for("a's status to report the relay lost", lambda: relay_state(a).startswith("lost"), 60, 0.2)
    start_relay()
    for n in (a, b):
        wait_for(f"{n.name}'s relay back", lambda n=n: relay_state(n).startswith("relayed at"), 60, 0.2)
    road.check(relay_state(a) != before, f"a's relayed address did not change with the restart: {before}")
    bound = 6 if roadlib.SANITIZED else 3
    for name in names:
        code = show_code(a, name)
        t = now()
        res = b.vyn("subnet", "join", name, "--code", code, timeout=120)
        took = now() - t
        road.figure(f"join of '{name}' after the relay's restart (adm member, eim joiner): "
                    f"{'joined' if res.code == 0 else 'FAILED'} after {took:.1f} s")
        road.check(res.code == 0 and f"JOINED SUBNET: {name}" in res.out, f"join of '{name}' on b: {res!r}")
        # On a loaded machine the first join begins within a few hundred ms
        # of the relay's return, and its lookup of the meet record can come
        # before the member's put of the record with the new relayed address:
        # its first dial goes to the allocation the relay forgot, and the
        # probe's second lookup, 2 s in, finds the member (about 2.6 s in
        # all), where it waited for the next probe step (8 s).
        road.check(took <= bound + 3, f"the join of '{name}' after the relay's restart took {took:.1f} s "
                   f"(bound {bound} s, and a second lookup more)")


def fault_sends(road, a, b, tag, counts):
    """After a fault: the first relayed or direct send each way that gets
    through (a to bob, b to alice), then two numbered ones each way; counts
    what each send's exit said into `counts`."""
    back = {}
    for node, target in ((a, "bob"), (b, "alice")):
        recovery, tries = reach_again(road, node, target, f"{node.name}'s send to {target} after {tag}", bound=30)
        back[target] = recovery
        ok, failed, _ = numbered_sends(node, target, f"{tag}-{node.name}", 2)
        counts["sent"] += tries + len(ok) + len(failed)
        counts["refused"] += len(failed) + (tries - 1 if recovery is not None else tries)
    return back


@road
def road_join_after_faults(road):
    """Two members behind endpoint-independent NATs (a, b), with the lookup
    table and a relay as in relayed_networks, and b put through three
    rounds of every fault: the relay restarted, b's daemon killed, b's LAN
    address moved, b's NAT flushed, a move with a flush after it, a loss
    burst at b's NAT. Then a third machine behind such a NAT joins five
    subnets of theirs, the first three while b is the only member up: each
    join takes seconds. The fifth, with b's node cut off at its NAT while
    its meet endpoints answer, passes b over and reaches a.
    After a move and a flush b's socket maps to the port it had before the
    move, where the relay still held the allocation of that time: b went on
    refreshing it and naming the one of the move, and its answers sent
    joiners to a port its NAT had forgotten. And b's table node kept its
    socket on the LAN address the moves took away: its records went out
    from there unanswered, and the joins that found b alone up found no
    address for it (every time on the sanitized build, where the table
    library never opened a socket on the new address by itself)."""
    (a, b, c), relay, start_relay, _, _, _ = relayed_networks(road, ["eim", "eim", "eim"])
    for n in (a, b, c):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    names = ["lab", "lab2", "lab3", "lab4", "lab5"]
    paired_across(road, a, [(b, a)])
    timed, failed = [], []
    for name in names[1:]:
        roadlib.create_subnet(a, name)
        join_spaced(b)
        timed_join(road, b, a, name, "before the faults", timed, failed)
    road.check(not failed, f"b's joins before the faults: {failed}")
    a.id, b.id = roadlib.node_ids(a), roadlib.node_ids(b)
    pa, pb = listen(a, "alice", "lab"), listen(b, "bob", "lab")
    wait_for("bob in a's registry", lambda: listed_at(a, "bob", b), 60, 0.3)
    wait_for("alice in b's registry", lambda: listed_at(b, "alice", a), 60, 0.3)
    counts = {"sent": 0, "refused": 0}
    slow = []

    def relay_restart():
        nonlocal relay
        relay.kill()
        relay.wait()
        # Lost, or unanswered when the kill found b allocating anew (as the
        # NAT's mapping moved by the fault before).
        wait_for("b's status to report the relay lost",
                 lambda: relay_state(b).startswith("lost") or "does not answer" in relay_state(b), 60, 0.2)
        relay = start_relay()

    def kill_b():
        nonlocal pb
        os.kill(b.daemon_pid(), signal.SIGKILL)
        pb.kill()
        pb.wait()
        b.start()
        pb = listen(b, "bob", "lab")

    moves = iter(range(200, 250))

    def move_b():
        before = relay_state(b)
        b.host.move_address(next(moves))
        # The NAT maps the moved socket to a new port where a flow of the old
        # address still holds the old one, and the relay then sees b anew: b
        # allocates again within seconds. (Once the old flows have timed out
        # the port stays, and so does the allocation.)
        end = now() + 10
        while now() < end and not (relay_state(b) != before and relay_state(b).startswith("relayed at")):
            time.sleep(0.2)

    def flush_b():
        b.host.router.flush_conntrack()

    def move_flush_b():
        move_b()
        flush_b()

    def loss_b():
        b.host.router.lose_forwarded(20)
        try:
            numbered_sends(a, "bob", "lossy", 3, timeout=30, within=6)
        finally:
            b.host.router.unlose_forwarded()

    faults = (("the relay restarted", relay_restart), ("b's daemon killed", kill_b),
              ("b's address moved", move_b), ("b's NAT flushed", flush_b),
              ("b's address moved, then its NAT flushed", move_flush_b), ("a loss burst at b's NAT", loss_b))
    t = now()
    for round_ in range(3):
        for what, do in faults:
            do()
            for n in (a, b):
                wait_for(f"{n.name}'s relay after {what}", lambda n=n: relay_state(n).startswith("relayed at"),
                         90, 0.2)
            back = fault_sends(road, a, b, f"r{round_}-{len(slow)}", counts)
            slow.append((what, back))
            road.log(f"round {round_ + 1}, {what}: first send to bob {secs_text(back['bob'])}, to alice "
                     f"{secs_text(back['alice'])}; b's relay {relay_state(b)}")
    lost = [(what, target) for what, back in slow for target, r in back.items() if r is None]
    worst = max((r for _, back in slow for r in back.values() if r is not None), default=0.0)
    road.figure(f"{len(slow)} faults on b behind an endpoint-independent NAT in {now() - t:.0f} s: "
                f"{counts['sent']} sends, {counts['refused']} refused or unconfirmed; the slowest first send "
                f"after a fault {worst:.1f} s, {len(lost)} found no way within 30 s")
    road.log(f"b's relay after the faults: {relay_state(b)}; its record: "
             f"{(b.status_json().get('self_addr') or {}).get('addrs')}")

    # The last flush left b's socket mapped to its own port again (the NAT
    # keeps a port that is free): b's record names it, and a relay allocation,
    # once b has learnt so from the relay. Not waited for as a condition: a
    # build that never learns it is told by the joins.
    def record_right():
        addrs = (b.status_json().get("self_addr") or {}).get("addrs") or []
        ips = [e["Ip"] for e in addrs if "Ip" in e]
        lan = [x.rsplit(":", 1)[1] for x in ips if x.startswith(b.host.addr + ":")]
        public = [x.rsplit(":", 1)[1] for x in ips if x.startswith(b.host.router.addr + ":")]
        return lan and public == lan and any("Relay" in e for e in addrs)

    t = now()
    while now() - t < 15 and not record_right():
        time.sleep(0.2)
    settled = now() - t if record_right() else None
    road.figure(f"b's record names the port its NAT maps it to, and a relay allocation, "
                f"{secs_text(settled, 15)} after the last fault; its relay: {relay_state(b)}")

    # Which member's meet endpoint answers first is a race of the two: for
    # the first three joins a is stopped, so b answers every probe (as it
    # did for the joiner that found the fault); for the fourth both are up.
    pa.kill()
    pa.wait()
    a.stop()
    times, failed = [], []
    for i, (name, left) in enumerate(zip(names[:4], (25, 20, 15, 25))):
        if i == 3:
            a.start()
            wait_for("a's relay after its start", lambda: relay_state(a).startswith("relayed at"), 60, 0.2)
        code, had = code_read_with(b, left, name)
        join_spaced(c)
        c.joined_at = now()
        t = now()
        res = c.vyn("subnet", "join", name, "--code", code, timeout=150)
        took = now() - t
        said = [line for line in res.err.splitlines() if line.startswith(("JOIN_", "NO_SEED_HOLDER"))] or [""]
        road.figure(f"join of '{name}' by a third machine after the faults ({'b alone' if i < 3 else 'a and b'} "
                    f"up), code read with {had:.1f} s left: "
                    f"{'joined' if res.code == 0 else 'FAILED: ' + said[0][:220]} after {took:.1f} s")
        if not (res.code == 0 and f"JOINED SUBNET: {name}" in res.out):
            failed.append(f"join of '{name}': {res!r}")
        times.append((took, name))
    road.check(not failed, f"{len(failed)} of 4 joins after the faults failed: {failed}")
    road.check(not lost, f"sends that found no way through within 30 s of a fault: {lost}")
    bound = 6 if roadlib.SANITIZED else 3
    for took, name in times:
        road.within(took, bound + 3, f"the join of '{name}' after the faults")

    # b's node cut off at its NAT (its main socket's packets dropped both
    # ways) while its meet endpoints, on sockets of their own, still answer:
    # a joiner that gets b's answer gives b's node the probe's 7 s and then
    # takes a's, rather than its whole search.
    lan = [e["Ip"] for e in (b.status_json().get("self_addr") or {}).get("addrs") or []
           if "Ip" in e and e["Ip"].startswith(b.host.addr + ":")]
    road.check(len(lan) == 1, f"b's record names no one address on its LAN: {lan}")
    port = lan[0].rsplit(":", 1)[1]
    b.host.router.nft(f"""
table ip roadnode {{
  chain forward {{
    type filter hook forward priority -10;
    ip saddr {b.host.addr} udp sport {port} drop
    ip daddr {b.host.addr} udp dport {port} drop
  }}
}}""")
    code, had = code_read_with(a, 20, names[4])
    join_spaced(c)
    t = now()
    res = c.vyn("subnet", "join", names[4], "--code", code, timeout=150)
    took = now() - t
    said = [line for line in res.err.splitlines() if line.startswith(("JOIN_", "NO_SEED_HOLDER"))] or [""]
    road.figure(f"join of '{names[4]}' with b's node cut off and its meet endpoints answering, code read with "
                f"{had:.1f} s left: {'joined' if res.code == 0 else 'FAILED: ' + said[0][:220]} after {took:.1f} s")
    road.check(res.code == 0 and f"JOINED SUBNET: {names[4]}" in res.out,
               f"the join with b's node cut off: {res!r}")
    road.within(took, 7 + bound + 3, f"the join of '{names[4]}' with b's node cut off (the probe's 7 s for b, "
                f"then a)")


@road
def road_join_right_after_relay_restart(road):
    """A member behind an address-dependent NAT (a), reached only through the
    relay, and a joiner behind an endpoint-independent one (b). Six times
    over, the relay is killed and started again, and b's join starts within
    2 s of the restart, while a's relayed address may still be the one the
    relay forgot: each join takes at most 3 s. The relay often comes back
    near a step's start, while a's window still holds that step's new meet
    records: a's changed records must still go out at once.

    The restarts are a bootstrap node's window apart. A restart changes
    every record of both nodes (each endpoint's relayed address), and two
    within one window, on top of a step's new records and the peers'
    lookups of each other, ask more than the window lets a node send: the
    record a join needs then waits for room (joins of 3.7-5.7 s), as the
    ban rule has it.

    Last, once more with the member's main endpoint the last of its
    endpoints to hear from the relay again (its packets to the relay held
    back for 2.5 s after the restart): its meet endpoints, each with an
    allocation of its own, answer the joiner first, and an answer must hold
    the main endpoint's new allocation, not only addresses a joiner behind a
    NAT never reaches (its dial waited out the probe's 7 s, and the join
    passed the member over for a round: 16-31 s)."""
    (a, b), relay, start_relay, _, _, relay_host = relayed_networks(road, ["adm", "eim"])
    for n in (a, b):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    delays = [0.0, 0.4, 0.8, 1.2, 1.6, 2.0]
    names = [f"lab{i}" for i in range(len(delays))]
    held_name = "held"
    secrets_of = {}
    for name in names:
        roadlib.create_subnet(a, name)
        show_code(a, name)
        secrets_of[name] = a.member_secret
    times, failed, relay_back = [], [], []
    restarted = None

    def restart(relay, restarted, before_start=lambda: None):
        """Kills the relay a bootstrap node's window after its last restart,
        waits for a to see it lost, and starts it again with the whole join
        to come within one step of the code; the new relay and its start."""
        if restarted is not None:
            time.sleep(max(0.0, restarted + LOOKUP_WINDOW - now()))
        relay.kill()
        relay.wait()
        wait_for("a's status to report the relay lost", lambda: relay_state(a).startswith("lost"), 60, 0.2)
        clear_of_step_end(margin=10)
        join_spaced(b)
        before_start()
        return start_relay(), now()

    def join(name):
        code = totp(secrets_of[name], time.time())
        b.joined_at = now()
        res = b.vyn("subnet", "join", name, "--code", code, timeout=120)
        took = now() - b.joined_at
        if took > 3:
            # What the join itself said of its search, for a slow one.
            for line in res.err.splitlines():
                road.log(f"    {name} join: {line[:400]}")
        return res, took

    for name, delay in zip(names, delays):
        relay, restarted = restart(relay, restarted)
        # When a's status shows its relayed address again: what its meet
        # answers can hand out from then on.
        back = []
        watcher = threading.Thread(target=lambda: back.append(wait_for(
            "a's relay back", lambda: relay_state(a).startswith("relayed at") and now() - restarted, 30, 0.1)))
        watcher.start()
        time.sleep(max(0.0, restarted + delay - now()))
        res, took = join(name)
        watcher.join()
        times.append((took, b.joined_at - restarted))
        relay_back.append(back[0] if back else None)
        if not (res.code == 0 and f"JOINED SUBNET: {name}" in res.out):
            failed.append(f"join of '{name}': {res!r}")

    # Counted over the six restarts alone: the last round's is held back on purpose.
    asked = {f"{x.name} of {y.name}": lookup_gets(road, x, y) for x, y in ((a, b), (b, a))}

    # Made only now, so the six rounds' records are the six subnets' alone.
    roadlib.create_subnet(a, held_name)
    show_code(a, held_name)
    secrets_of[held_name] = a.member_secret

    lan = [e["Ip"] for e in (a.status_json().get("self_addr") or {}).get("addrs") or []
           if "Ip" in e and e["Ip"].startswith(a.host.addr + ":")]
    road.check(len(lan) == 1, f"a's record names no one address on its LAN: {lan}")
    port = lan[0].rsplit(":", 1)[1]
    relay, restarted = restart(relay, restarted, lambda: a.host.nft(f"""
table inet roadhold {{
  chain output {{
    type filter hook output priority 0;
    ip daddr {relay_host} udp sport {port} drop
  }}
}}"""))
    release = threading.Timer(2.5, lambda: a.host.nft("delete table inet roadhold\n"))
    release.start()
    res, held_took = join(held_name)
    release.join()
    road.figure(f"join with the member's main endpoint's relay held back for 2.5 s after the restart: "
                f"{held_took:.1f} s")
    road.check(res.code == 0 and f"JOINED SUBNET: {held_name}" in res.out,
               f"the join with the member's main relay back last: {res!r}")

    road.figure("joins started right after the relay's restart (adm member, eim joiner): " +
                ", ".join(f"{took:.1f} s (begun {at:.1f} s after)" for took, at in times))
    road.figure("the member's relayed address back in its status after each restart: " +
                ", ".join(f"{secs:.1f} s" if secs is not None else "not within 30 s" for secs in relay_back))
    road.figure(f"lookups of each other's record at the bootstrap node over {len(delays)} restarts: " +
                ", ".join(f"{k} {v}" for k, v in asked.items()))
    # The relayed connection each side makes again after a restart has the
    # other punch back; a punch that fell back on the relay made one more
    # relayed inbound at its peer, which punched back in turn, every few
    # seconds for the punch's bound, each round a lookup of the other on both
    # sides and one a second while it ran: 36-55 over the six restarts, 6-11
    # without it. Those filled the joiner's lookup budget, and a join waited
    # for room.
    bound = 3 * len(delays)
    road.check(all(v <= bound for v in asked.values()),
               f"each node looks the other up at most {bound} times over the restarts: {asked}")
    road.check(not failed, "joins right after the relay's restart failed: " + "; ".join(failed))
    # A join whose look-ups all found the record the relay's restart made
    # stale waited out the probe's bound and the next probe's dial (8 s), and
    # one begun while the member's window still held a step's new records
    # waited for them to leave it (up to 15 s), until a changed record went
    # to the bootstrap nodes alone first, at half a put's cost.
    goal = 6 if roadlib.SANITIZED else 3
    slow = [f"{took:.1f} s (begun {at:.1f} s after)" for took, at in times if took > goal]
    road.check(not slow, f"every join right after the relay's restart within {goal} s (past it: {slow})")
    # The hold, the main endpoint's next ask of the relay (one a second) and
    # the join's own.
    road.within(held_took, goal + 2, "the join with the member's main relay back last")


# The least time between two joins from one machine: each join's lookups
# and the meet records it then publishes send the table's bootstrap node a
# dozen packets or more, and a node of the table (libtorrent's) stops
# answering an address that sends it 50 within 10 s, for five minutes.
JOIN_SPACING = 4.0
# The bootstrap node's window, over which it counts an address's packets.
LOOKUP_WINDOW = 10.0


def join_spaced(joiner):
    """Waits until `joiner`'s last join started JOIN_SPACING seconds ago."""
    time.sleep(max(0.0, getattr(joiner, "joined_at", 0.0) + JOIN_SPACING - now()))


def timed_join(road, joiner, member, name, what, times, failed):
    """One join of `name` on `joiner` with a code read off `member`, timed
    from the command's start; kept in `times` as (seconds, what), and in
    `failed` when it did not join."""
    code = show_code(member, name)
    joiner.joined_at = now()
    t = now()
    res = joiner.vyn("subnet", "join", name, "--code", code, timeout=120)
    took = now() - t
    if not (res.code == 0 and f"JOINED SUBNET: {name}" in res.out):
        failed.append(f"join of '{name}' on {joiner.name} ({what}): {res!r}")
    times.append((took, f"{joiner.name} joins '{name}' {what}"))


def lookup_bans(road):
    """The bans the road's lookup bootstrap node has told of (lookup_node.py)."""
    return [line for p in road.helpers if "lookup_node.py" in p.path
            for line in open(p.path, errors="replace").read().splitlines() if line.startswith("BANNED")]


def lookup_peaks(road):
    """Each source address's highest lookups, puts and packets within a 10 s
    window at the road's lookup bootstrap node, as lookup_node.py told them:
    {address: (lookups, puts, packets)}."""
    peaks = {}
    for p in road.helpers:
        if "lookup_node.py" not in p.path:
            continue
        for line in open(p.path, errors="replace").read().splitlines():
            m = re.match(r"PEAK (\S+) lookups=(\d+) puts=(\d+) packets=(\d+)$", line)
            if m:
                peaks[m.group(1)] = tuple(int(x) for x in m.groups()[1:])
    return peaks


# The salt of a node's address record in the lookup table: its key there
# is SHA-1 of the node's key and this.
ADDR_RECORD_SALT = b"vyn-core/addr/1"


def lookup_gets(road, asker, of):
    """How often `asker` asked the road's lookup bootstrap node for the
    address record of node `of` (lookup_node.py's GET lines)."""
    target = hashlib.sha1(bytes.fromhex(roadlib.node_ids(of)) + ADDR_RECORD_SALT).hexdigest()
    addr = (asker.host.router if getattr(asker.host, "nat", None) else asker.host).addr
    return sum(1 for p in road.helpers if "lookup_node.py" in p.path
               for line in open(p.path, errors="replace").read().splitlines()
               if line == f"GET {addr} {target}")


def lookup_peaks_figure(road, nodes):
    """The figure of the peaks per 10 s at the bootstrap node, by node (a
    node behind a NAT is seen at its router's address)."""
    peaks = lookup_peaks(road)
    names = {(n.host.router if getattr(n.host, "nat", None) else n.host).addr: n.name for n in nodes}
    road.figure("peak per 10 s at the lookup bootstrap node (bans at 50 packets): " + (", ".join(
        f"{names.get(addr, addr)} {lk} lookups, {pt} puts, {pk} packets"
        for addr, (lk, pt, pk) in sorted(peaks.items(), key=lambda x: names.get(x[0], x[0]))) or "none seen"))
    return {names.get(addr, addr): v for addr, v in peaks.items()}


@road
def road_joins_in_a_row(road):
    """A member holding fifteen subnets, and a new machine on another network
    joining them one after another, each the moment the one before it ended,
    found through the lookup table: every join succeeds, and the table's
    bootstrap node (which stops answering an address that sends it 50
    packets within 10 s, for five minutes) cuts no one off: the joiner's
    lookups wait for room in the same window its puts keep to."""
    a, j, _ = other_networks(road)
    names = [f"r{i}" for i in range(1, 16)]
    for name in names:
        roadlib.create_subnet(a, name)
    times, failed = [], []
    for name in names:
        timed_join(road, j, a, name, "in a row", times, failed)
    bans = lookup_bans(road)
    road.figure(f"{len(names)} joins in a row by one machine, found by lookup: "
                + ", ".join(f"{t:.2f}" for t, _ in times) + f" s; {len(failed)} failed, {len(bans)} bans")
    lookup_peaks_figure(road, [a, j])
    road.check(not bans, f"the lookup's bootstrap node cut {len(bans)} addresses off: {bans}")
    road.check(not failed, "joins in a row failed: " + "; ".join(failed))


def offline_members(node, name, count):
    """Adds `count` members that never come online to `node`'s roster for
    subnet `name` (the daemon stopped meanwhile): real keys no one holds, as
    machines set up again or given away leave behind."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    path = os.path.join(node.home, "identity", "roster.json")
    doc = json.load(open(path))
    like = next(m for m in doc["members"] if m["subnet"] == name)
    for i in range(count):
        key = ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        entry = {k: v for k, v in like.items() if k != "address"}
        entry.update(pubkey_hex=key.hex(), label=f"gone{i}", machine_id=secrets.token_hex(16))
        doc["members"].append(entry)
    with open(path + ".new", "w") as f:
        json.dump(doc, f)
    os.chmod(path + ".new", 0o600)
    os.rename(path + ".new", path)


def dht_ping(i):
    """A DHT ping (BEP 5), bencoded, with transaction id `i`."""
    return b"d1:ad2:id20:" + b"r" * 20 + b"e1:q4:ping1:t2:" + b"%02d" % (i % 100) + b"1:y1:qe"


@road
def road_lookup_ban_told(road):
    """b's address is cut off by the lookup table's bootstrap node (60 pings
    within a second from b's network: it stops answering an address that
    sends it 50 within 10 s, for five minutes). b's join of a's subnet then
    fails, and it says that the bootstrap nodes have not answered this
    machine, not only that no member answered and the clocks may be off;
    b's `node status` says so as well."""
    a, b, _ = other_networks(road)
    roadlib.create_subnet(a)
    lookup = json.load(open(os.path.join(b.home, "daemon.json")))["lookup_bootstrap"][0]
    host, port = lookup.rsplit(":", 1)
    flood = ("import socket, sys\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             f"for p in {[dht_ping(i) for i in range(60)]!r}:\n"
             f"    s.sendto(p, ({host!r}, {int(port)}))\n")
    roadnet.sh(*b.host.wrap([sys.executable, "-c", flood]))
    wait_for("the bootstrap node's ban", lambda: lookup_bans(road), 10, 0.2)
    # The search lasts as long as the code holds: long enough for the ask
    # whether the bootstrap nodes answer to go unanswered (some 15 s).
    clear_of_step_end(margin=25)
    code = show_code(a)
    t = now()
    res = b.vyn("subnet", "join", "lab", "--code", code, timeout=120)
    road.figure(f"join with the bootstrap node holding the joiner off: exit {res.code} after {now() - t:.1f} s: "
                + " / ".join(line for line in res.text.splitlines() if "bootstrap" in line or "NO_SEED" in line))
    road.check(res.code != 0 and "NO_SEED_HOLDER:lab" in res.text, f"the join did not fail as no member found: {res!r}")
    road.check("bootstrap nodes have not answered this machine" in res.text,
               f"the join's failure does not say the bootstrap nodes stopped answering: {res!r}")
    # The machine's own status says so too, join or no join.
    status = b.ok("node", "status")
    road.figure("b's node status: " + " / ".join(line for line in status.out.splitlines() if "lookup table" in line))
    road.check("lookup table: its bootstrap nodes have not answered this machine" in status.out,
               f"b's node status does not say the bootstrap nodes stopped answering: {status!r}")


@road
def road_member_offline_roster(road):
    """A member (a) whose roster holds 26 nodes that never come online, and
    one that does (b), on two networks found through the lookup table: a's
    pump passes dial and look up the offline ones again and again, and the
    table's bootstrap node (which stops answering an address that sends it
    50 packets within 10 s) cuts neither off; b's sends still reach a."""
    a, b, _ = other_networks(road)
    roadlib.create_subnet(a)
    roadlib.join(b, a)
    for n in (a, b):
        n.id = roadlib.node_ids(n)
    a.stop()
    offline_members(a, "lab", 26)
    a.start()
    p = listen(a, "alice")
    wait_for("alice in b's registry", lambda: listed_at(b, "alice", a), 60, 0.3)
    # Long enough for several pump passes and the dials' back-off to grow.
    watch, t = 60, now()
    while now() - t < watch and not lookup_bans(road):
        time.sleep(0.5)
    bans = lookup_bans(road)
    peaks = lookup_peaks_figure(road, [a, b])
    dials = a.log_text().count("PUMP_PEER_FAIL:")
    road.figure(f"a member with 26 offline nodes in its roster, watched {now() - t:.0f} s: {dials} failed dials "
                f"in its log, {len(bans)} bans")
    road.check(dials > 0, "a's pump tried none of the offline members")
    road.check(not bans, f"the lookup's bootstrap node cut {len(bans)} addresses off: {bans}")
    ok, failed, _ = numbered_sends(b, "alice", "bob", 3)
    road.check(not failed, f"b's sends to a refused: {len(failed)}")
    wait_for("b's sends", lambda: len(received(a, p)) >= 3, 30, 0.2)
    road.check(peaks.get("a", (0, 0, 0))[2] < 50, f"a sent the bootstrap node {peaks.get('a')} in 10 s")


def lookup_peak_lines(helper):
    """Each source address's highest (lookups, puts, packets) within 10 s at
    one lookup bootstrap node (one lookup_node.py run): {address: tuple}."""
    peaks = {}
    for line in open(helper.path, errors="replace").read().splitlines():
        m = re.match(r"PEAK (\S+) lookups=(\d+) puts=(\d+) packets=(\d+)$", line)
        if m:
            peaks[m.group(1)] = tuple(int(x) for x in m.groups()[1:])
    return peaks


SHARED_NAT_MACHINES = 4
SHARED_NAT_OFFLINE = 25


@road
def road_shared_nat_lookup(road):
    """Four machines behind one NAT, so one address at the lookup table's two
    bootstrap nodes (which stop answering an address that sends them 50
    packets within 10 s, for five minutes), join a subnet whose roster holds
    25 nodes that never come online, within 10 s of each other, idle, and
    live through a restart of both bootstrap nodes: the address is never
    banned, though each machine keeps its own count (a join looks up what it
    needs now, the offline roster entries are looked up at an idle pace, and
    lookups that go unanswered back off), and a machine joining from behind
    that NAT afterwards still joins."""
    net = road.bare_net()
    seeds = [net.add_host(), net.add_host()]
    lookups = [road.helper(h, "lookup_node.py", str(LOOKUP_PORT)) for h in seeds]
    user, password = "road", secrets.token_hex(16)
    road.helper(seeds[0], "relay_node.py", seeds[0].addr, str(RELAY_PORT), user, password,
                os.path.join(road.dir, "relay"))
    member, other = net.add_host(), net.add_host()
    homes = net.add_shared_home("eim", SHARED_NAT_MACHINES + 1)
    shared = homes[0].router.addr
    daemon = {"lookup_bootstrap": [f"{h.addr}:{LOOKUP_PORT}" for h in seeds],
              "relay_urls": [f"turn:{seeds[0].addr}:{RELAY_PORT}"],
              "relay_username": user, "relay_password": password}
    nodes = road.nodes_on([member, other] + homes, daemon=daemon, env={"VYN_NET_LOCAL_DISCOVERY": "off"})
    a, b, joiners, late = nodes[0], nodes[1], nodes[2:-1], nodes[-1]
    # A member on another network (b) besides the 25 that never come online.
    roadlib.create_subnet(a)
    roadlib.join(b, a)
    a.stop()
    offline_members(a, "lab", SHARED_NAT_OFFLINE)
    a.start()
    for n in joiners:
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    # The joins begin 3 s apart, each on a code read then, all within 10 s.
    results = [None] * len(joiners)

    def join_one(i):
        res = joiners[i].vyn("subnet", "join", "lab", "--code", codes[i], timeout=120)
        results[i] = (res, now() - started[i])

    codes, started, threads = [None] * len(joiners), [0.0] * len(joiners), []
    clear_of_step_end(margin=16)
    for i in range(len(joiners)):
        codes[i], started[i] = show_code(a), now()
        threads.append(threading.Thread(target=join_one, args=(i,)))
        threads[-1].start()
        time.sleep(3)
    for t in threads:
        t.join()
    for n, (res, took) in zip(joiners, results):
        road.log(f"join on {n.name}: {took:.2f} s: {res!r}")
        road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out, f"join on {n.name} behind the shared NAT: {res!r}")
    road.figure(f"{len(joiners)} joins behind one NAT, 3 s apart, {SHARED_NAT_OFFLINE} offline nodes in the roster: "
                + ", ".join(f"{took:.2f}" for _, took in results) + " s")
    # Idle, long enough for the pumps' dials to the offline nodes to come round several times.
    t = now()
    while now() - t < 45 and not lookup_bans(road):
        time.sleep(0.5)
    before = [lookup_peak_lines(h).get(shared, (0, 0, 0)) for h in lookups]
    road.check(not lookup_bans(road), f"the bootstrap nodes banned the shared address: {lookup_bans(road)}")
    # Both bootstrap nodes restart, as a maintainer's do: down a few seconds, then fresh.
    for h in lookups:
        h.kill()
        h.wait()
    time.sleep(3)
    lookups = [road.helper(h, "lookup_node.py", str(LOOKUP_PORT)) for h in seeds]
    t = now()
    while now() - t < 45 and not lookup_bans(road):
        time.sleep(0.5)
    after = [lookup_peak_lines(h).get(shared, (0, 0, 0)) for h in lookups]
    road.figure("peak per 10 s from the shared address (lookups, puts, packets; a ban at 50 packets): "
                + "; ".join(f"bootstrap node {i + 1}: {b} before the restart, {f} after"
                            for i, (b, f) in enumerate(zip(before, after))))
    road.check(not lookup_bans(road), f"the bootstrap nodes banned the shared address: {lookup_bans(road)}")
    # A fifth machine behind the same NAT still joins.
    t = now()
    res = late.vyn("subnet", "join", "lab", "--code", show_code(a), timeout=120)
    road.figure(f"a fifth machine behind the NAT, after the restart: exit {res.code} in {now() - t:.1f} s")
    road.check(res.code == 0 and "JOINED SUBNET: lab" in res.out, f"the join after the restart: {res!r}")
    road.check(not lookup_bans(road), f"the bootstrap nodes banned the shared address: {lookup_bans(road)}")


@road
def road_join_count(road):
    """Twenty joins across two NATs, each found through the lookup table: a
    member behind an endpoint-independent NAT (a) and one behind an
    address-dependent NAT (m) hold the subnets, joiners behind another NAT
    of each kind (j, k). Every member of a subnet binds the same meet
    identity in each step, and the record each puts keeps those the others
    stored: a join right after `subnet create` finds the member's first
    record as it lands (the lookup asks the table once more when its first
    ask found nothing, and a new subnet's record goes out first), and one
    right after a member that put its record last has stopped still finds
    the others. Each join takes seconds. The member a holds fourteen
    subnets and puts a meet record for each at every step: its puts keep to
    a pace that stays under what the table's bootstrap node allows (it
    stops answering an address that sends it 50 packets within 10 s, for
    five minutes, and tells so), so its subnets stay findable."""
    (a, m, j, k), _, _, _, _, _ = relayed_networks(road, ["eim", "adm", "eim", "adm"])
    for n in (a, m, j, k):
        wait_for(f"{n.name}'s relayed address", lambda n=n: relay_entries(n), 60, 0.3)
    times, failed = [], []
    # Subnets a alone holds, so that it puts a dozen meet records and more
    # at each step's start from the joins on.
    for name in [f"x{i}" for i in range(1, 7)]:
        roadlib.create_subnet(a, name)
    # Their first records all go in the same second, which with the next
    # creates would put more than the bootstrap node's window allows: the
    # joins begin once they have left it, as the renewals at each step's
    # start are what this road holds the joins against.
    time.sleep(LOOKUP_WINDOW)
    names = [f"s{i}" for i in range(1, 7)]
    # m joins each subnet the moment a has created it.
    for name in names:
        join_spaced(m)
        roadlib.create_subnet(a, name)
        timed_join(road, m, a, name, "right after its create", times, failed)
    # m starts again within the step, so its meet records are put after a's,
    # and stops once they are out: j's joins meet the records m left.
    m.stop()
    # What m's table node sent lately stays in its home for the next start to count on.
    spent = m.read(os.path.join(m.home, "identity", "lookup-spent"))
    road.check(spent.startswith("vyn-lookup-spent 1 "), f"m left no record of what its lookup sent: {spent!r}")
    m.start()
    wait_for("m's relayed address", lambda: relay_entries(m), 60, 0.3)
    time.sleep(2)
    m.stop()
    stopped = now()
    for name in names:
        join_spaced(j)
        timed_join(road, j, a, name, f"{now() - stopped:.0f} s after m's stop", times, failed)
    # k joins them in the steps after, then two new subnets, each the
    # moment it was created.
    for name in names:
        join_spaced(k)
        timed_join(road, k, a, name, "in a later step", times, failed)
    for name in ("t1", "t2"):
        join_spaced(k)
        roadlib.create_subnet(a, name)
        timed_join(road, k, a, name, "right after its create", times, failed)
    bound = 6 if roadlib.SANITIZED else 3
    slow = [(took, what) for took, what in times if took > bound]
    road.figure(f"{len(times)} joins across two NATs found by lookup, the member holding 14 subnets: "
                f"median {median([t for t, _ in times]):.2f} s, slowest {max(t for t, _ in times):.2f} s; "
                f"{len(slow)} over {bound} s")
    for took, what in times:
        road.log(f"join: {what}: {took:.2f} s")
    road.figure("join times (s): " + ", ".join(f"{took:.2f}" for took, _ in times))
    # m is stopped and started again within the bootstrap node's window:
    # the new daemon goes on counting what the one before sent, so the two
    # together keep under what the bootstrap node allows as one would.
    bans = lookup_bans(road)
    road.check(not bans, f"the lookup's bootstrap node cut {len(bans)} addresses off: {bans}; "
               f"{len(failed)} joins failed, {len(slow)} took over {bound} s")
    road.check(not failed, "; ".join(failed))
    road.check(len(times) == 20 and not slow, f"{len(slow)} of {len(times)} joins took over {bound} s: "
               + "; ".join(f"{what} {took:.1f} s" for took, what in slow))


# ---- the peer endpoint and a QUIC version it does not speak ------------------------

VN_PROBE = r"""
import os, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
dcid, scid = os.urandom(8), os.urandom(8)
# A long-header Initial of a version no one speaks (the ?a?a?a?a pattern kept
# for forcing negotiation), padded to the 1200 bytes a client's first must be.
pkt = bytes([0xC0]) + bytes.fromhex("1a2a3a4a") + bytes([8]) + dcid + bytes([8]) + scid + bytes([0, 0x40, 0x10])
pkt += bytes(1200 - len(pkt))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
for _ in range(3):
    s.sendto(pkt, (host, port))
    try:
        data, _ = s.recvfrom(4096)
    except socket.timeout:
        continue
    if len(data) >= 7 and data[0] & 0x80 and data[1:5] == bytes(4):
        n = data[5]
        echoed = data[6:6 + n] == scid
        rest = data[6 + n:]
        m = rest[0]
        versions = rest[1 + m:]
        print("VN", "echoed" if echoed else "not-echoed",
              ",".join(versions[i:i + 4].hex() for i in range(0, len(versions) - 3, 4)))
        sys.exit(0)
    print("OTHER", data[:16].hex())
    sys.exit(0)
print("NONE")
"""


@road
def road_quic_version(road):
    a, b = road.net(2)
    roadlib.create_subnet(a)
    addr = wait_for("the peer endpoint's address",
                    lambda: (a.status_json().get("self_addr") or {}).get("addrs"), 30, 0.3)[0]["Ip"]
    host, port = addr.rsplit(":", 1)
    probe = roadnet.sh(*b.host.wrap([sys.executable, "-c", VN_PROBE, host, port])).strip()
    road.figure(f"an Initial of an unknown QUIC version: {probe}")
    road.check(probe.startswith("VN echoed"), "an unknown QUIC version is answered with Version Negotiation")
    # Whatever it answered, the endpoint still serves: a join goes through.
    roadlib.join(b, a)


# ---- no secret in any view, log or file readable by others -------------------------

SECRET_KEYS = re.compile(r"seed|secret|token|code|key|admin", re.I)
HEXISH = re.compile(r"^(?:[0-9a-fA-F]{20,}|[A-Z2-7]{16,}=*)$")


def last(path):
    return re.split(r"[.\[]", path)[-1]


def secrets_at_rest(node):
    """Every secret a node's home holds: the node key's seed, the subnet and admin
    seeds (current and pending), knock codes and tokens: each as raw bytes."""
    found = {}
    ident = os.path.join(node.home, "identity")
    found["node key seed"] = bytes.fromhex(node.read(os.path.join(ident, "node.key")).strip())

    def walk(value, path):
        if isinstance(value, dict):
            for k, v in value.items():
                walk(v, f"{path}.{k}")
        elif isinstance(value, list):
            for i, v in enumerate(value):
                walk(v, f"{path}[{i}]")
        elif isinstance(value, str) and SECRET_KEYS.search(last(path)) and "pub" not in last(path) \
                and HEXISH.match(value):
            raw = bytes.fromhex(value) if re.fullmatch(r"[0-9a-fA-F]+", value) else \
                __import__("base64").b32decode(value + "=" * (-len(value) % 8))
            found[path] = raw

    for root, _, files in os.walk(node.home):
        for f in files:
            if f.endswith(".json"):
                try:
                    walk(json.loads(node.read(os.path.join(root, f))), os.path.relpath(os.path.join(root, f),
                                                                                         node.home))
                except ValueError:
                    pass
    return found


def forms(raw):
    import base64
    out = {raw.hex(), raw.hex().upper(), base64.b32encode(raw).decode().rstrip("="),
           base64.b64encode(raw).decode().rstrip("="), base64.urlsafe_b64encode(raw).decode().rstrip("=")}
    if len(raw) == 32:
        out.add(raw.hex()[:8])  # a node key's seed shown where a short node id goes
    return out


@road
def road_secret_scan(road):
    a, b, c = paired(road)
    t_start = time.time()
    pb = with_listener(road, [a, b, c])
    ok, _, _ = numbered_sends(a, "bob", "alice", 3)
    road.check(len(ok) == 3, "sends failed")
    a.ok("knock", "bob", "--send-only", "--surfaces", "msg")
    minted = b.vyn("knock", "new-code", "--surfaces", "msg", env={"VYN_ENDPOINT_ID": "bob"})
    road.log(f"new-code: {minted.code}\n{minted.out}")
    b.vyn("subnet", "notify", "--from", "bob", "a notice for everyone")

    reveal = []  # the deliberate reveal paths: shown to the elevated user on purpose
    views = [
        ["subnet", "status"], ["subnet", "status", "--nodes"], ["subnet", "status", "lab", "--nodes"],
        ["node", "status"], ["endpoint", "list"], ["whoami"], ["notif", "list"], ["knock", "list", "--for", "bob"],
        ["grant", "list"], ["adapter", "list"], ["serve", "list"], ["shell", "list"], ["spool-audit"],
        ["endpoint", "role", "bob"], ["endpoint", "description", "show", "bob"], ["subnet"], ["knock", "list"],
    ]
    outputs = []
    for n in (a, b, c):
        for v in views:
            for argv in (v, ["--json"] + v):
                res = n.vyn(*argv, timeout=60)
                outputs.append((f"{n.name}: vyn {' '.join(argv)} (exit {res.code})", res.out + res.err))
        outputs.append((f"{n.name}: bob's listener", n.read(pb.path) if n is b else ""))
    t_end = time.time()

    secrets = {}
    for n in (a, b, c):
        for what, raw in secrets_at_rest(n).items():
            secrets[f"{n.name} {what}"] = raw
    for n in (a,):
        for what, sec in (("admin", getattr(n, "admin_secret", None)), ("member", getattr(n, "member_secret", None))):
            if sec:
                import base64
                secrets[f"{n.name} {what} seed as shown"] = base64.b32decode(sec + "=" * (-len(sec) % 8))
    road.check(any("node key" in k for k in secrets) and len(secrets) >= 5, f"too few secrets found: {list(secrets)}")
    road.log("secrets: " + "; ".join(sorted(secrets)))
    needles = {}
    for what, raw in secrets.items():
        for f in forms(raw):
            needles[f] = what
    # The invite as handed out: shown once by new-code, and nowhere after.
    for invite in re.findall(r"vynkc_[A-Z2-7]+", minted.out):
        needles[invite] = "invite code"
        needles[invite.removeprefix("vynkc_")] = "invite code"
    road.check(minted.code == 0 and any(v == "invite code" for v in needles.values()),
               f"new-code minted no invite to scan for: {minted!r}")
    # The codes of every seed over the run: a six-digit word anywhere is a leak.
    codes = {}
    for what, raw in secrets.items():
        if len(raw) == 20:
            import base64
            b32 = base64.b32encode(raw).decode()
            for t in range(int(t_start) - 300, int(t_end) + 60, 30):
                codes[totp(b32, t)] = what

    # Logs wherever they are, and every file readable by others.
    files = []
    for n in (a, b, c):
        for root, _, names in os.walk(n.root):
            for f in names:
                path = os.path.join(root, f)
                if ".seed.git" in path or os.path.islink(path):
                    continue
                mode = os.stat(path).st_mode
                if f.endswith(".log") or "/logs/" in path or mode & 0o004:
                    files.append((f"{os.path.relpath(path, road.dir)} ({oct(mode & 0o777)})", n.read(path)))
    road.figure(f"secret scan: {len(secrets)} secrets in {len(needles)} forms and {len(codes)} codes, "
                f"over {len(outputs)} view outputs and {len(files)} logs or files readable by others")
    leaks = []
    for where, text in outputs + files:
        for needle, what in needles.items():
            if needle in text:
                leaks.append(f"{where} holds the {what} ({needle[:6]}…)")
        for word in set(re.findall(r"(?<![0-9A-Za-z])[0-9]{6}(?![0-9A-Za-z])", text)):
            if word in codes:
                leaks.append(f"{where} holds a code of the {codes[word]} ({word[:2]}…)")
    road.check(not leaks, "secrets leaked:\n" + "\n".join(sorted(set(leaks))))
    for n in (a, b, c):
        for root, _, names in os.walk(os.path.join(n.home, "identity")):
            for f in names:
                mode = os.stat(os.path.join(root, f)).st_mode & 0o777
                road.check(mode & 0o077 == 0, f"{n.name} {f} is {oct(mode)}")


# ---- self-update between peers -------------------------------------------------------

def release_key():
    """A signing key of the road's own (never a built-in one): the key and its public hex."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    key = Ed25519PrivateKey.generate()
    return key, key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def private_file(path, data):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def stage_release(node, key, version, artifact, key_id="road-key"):
    """A signed single release in the node's release cache, as `vyn update fetch` leaves one."""
    import hashlib
    metadata = json.dumps({"version": version, "channel": "stable", "expires_at_ms": 4_000_000_000_000,
                           "key_id": key_id, "artifact_sha256": hashlib.sha256(artifact).hexdigest(),
                           "brain_ipc_version": 1, "broker_resource_abi": 1, "product_version": "0.71.0"})
    releases = os.path.join(node.home, "releases")
    private_file(os.path.join(releases, "artifact.bin"), artifact)
    wrapper = {"metadata_json": metadata, "signature_hex": key.sign(metadata.encode()).hex()}
    private_file(os.path.join(releases, "release.json"), json.dumps(wrapper, indent=2).encode())


def brain_log(node):
    return node.read(os.path.join(node.home, "logs", "daemon.stderr.log"))


@road
def road_release(road):
    a, b = paired(road, 2)
    key, public = release_key()
    private_file(os.path.join(b.home, "identity", "release-keys.json"),
                 json.dumps({"keys": {"road-key": public}}).encode())
    # B asks its peers every 2 s from its next start on.
    private_file(os.path.join(b.home, "daemon.json"),
                 b'{"relay": "disabled", "update_check_period_ms": 2000}\n')
    b.stop()
    b.start()
    artifact = os.urandom(150_000)  # three pieces
    stage_release(a, key, 7, artifact)
    t = now()
    line = f"UPDATE_STAGED:7:BrainOnly (from {a.id})"
    wait_for("B stages A's release", lambda: line in brain_log(b), 90, 0.3)
    road.figure(f"release passed from A to B by B's update pass: {now() - t:.1f} s")
    with open(os.path.join(b.home, "releases", "artifact.bin"), "rb") as f:
        road.check(f.read() == artifact, "B staged other bytes than A's artifact")
    road.check(os.stat(os.path.join(b.home, "releases", "artifact.bin")).st_mode & 0o077 == 0,
               "B's staged artifact is open to others")
    wait_for("the update staged notice on B",
             lambda: "An vyn-core update v0.71.0 is available." in b.ok("--json", "notif", "list").out, 30, 0.5)
    staged = json.loads(b.read(os.path.join(b.home, "releases", "last-outcome.json")) or "{}")
    road.check(staged == {"outcome": "staged"}, f"B's last outcome is not the stage: {staged}")

    # A newer release whose signature does not check out (another key under
    # the trusted id): B refuses it and keeps what it had.
    forger, _ = release_key()
    stage_release(a, forger, 8, os.urandom(1000))
    wait_for("B rejects the forged release", lambda: f"UPDATE_REJECTED:{a.id}:" in brain_log(b), 60, 0.3)
    rejected = [x for x in brain_log(b).splitlines() if "UPDATE_REJECTED:" in x][0]
    road.check("signature" in rejected, f"the rejection: {rejected}")
    with open(os.path.join(b.home, "releases", "artifact.bin"), "rb") as f:
        road.check(f.read() == artifact, "the forged release replaced B's stage")
    road.check(not os.path.exists(os.path.join(b.home, "releases", "applied-state.json")),
               "B applied a release on its own")
    scratch = os.path.join(b.home, "scratch", "pump")
    left = [f for f in os.listdir(scratch) if f.endswith(".artifact")] if os.path.isdir(scratch) else []
    road.check(not left, f"artifact files left in B's scratch: {left}")


# ---- long messages into a hosted bash on another node --------------------------------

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


# ---- a translation program that floods its output --------------------------------------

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


# ---- the runner ------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyn")
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--sweep", action="store_true")
    ap.add_argument("--sanitized", action="store_true")
    ap.add_argument("road", nargs="?")
    args = ap.parse_args()
    if args.list:
        print("\n".join(ROADS))
        return 0
    if os.geteuid() != 0:
        print("roads: network namespaces need root (CI runs as root): skipped")
        return 77
    if args.sweep:
        roadnet.sweep()
        if args.out:
            os.makedirs(args.out, exist_ok=True)
            open(os.path.join(args.out, "figures.txt"), "w").close()
        return 0
    roadlib.VYN = os.path.abspath(args.vyn)
    roadlib.OUT = os.path.abspath(args.out)
    roadlib.SANITIZED = args.sanitized
    os.makedirs(roadlib.OUT, exist_ok=True)

    # A signal ends the road through its clean-up, like any failure.
    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    return roadlib.run(ROADS[args.road])


if __name__ == "__main__":
    sys.exit(main())
