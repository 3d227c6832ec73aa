"""Roads of nodes on one network: the pairing ceremonies, messages and
their counts, a send pinned to a node, knocks, and notices dismissed across
nodes."""

import os
import re
import secrets
import threading
import time

import roadlib
from roadlib import RoadFailed, clear_of_step_end, now, show_code, status_nodes, totp, wait_for
from roadsteps import (NOT_CONFIRMED, held_ways, listed_at, listen, median, ms, numbered_sends, paired, received, road,
                       secs_text, send, tally, with_listener)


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
