"""Roads of a subnet's members: leaving and revoking, a machine set up
again, a node killed or stopped while it holds a name, a peer that answers
nothing, and what `subnet status` shows meanwhile."""

import os
import re
import secrets
import shutil
import signal
import threading
import time

import roadlib
import roadnet
from roadlib import RoadFailed, clear_of_step_end, now, pair_all, status_nodes, totp, wait_for
from roadsteps import (NOT_CONFIRMED, held_ways, last_line, listed_at, listen, median, ms, paired, peer_paths, received,
                       road, round_trip, secs_text, send, shown_offline, side_by_side, thread_count, with_listener)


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
    # At rest the daemon still runs a thread for each client connection
    # while it lasts (the brain's, each command's), and their count at one
    # instant can be a handful short of the usual: the most seen over two
    # seconds is what it runs.
    before = 0
    for _ in range(10):
        before = max(before, thread_count(pid))
        time.sleep(0.2)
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
