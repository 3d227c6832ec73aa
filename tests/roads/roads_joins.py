"""Roads of joins across NATs: codes read early or late in their step,
joins right after the relay restarts or after faults, and many joins in a row."""

import os
import re
import signal
import threading
import time

import roadlib
from roadlib import RoadFailed, clear_of_step_end, now, show_code, totp, wait_for
from roadsteps import listed_at, listen, median, numbered_sends, reach_again, road, secs_text
from roadwan import (lookup_bans, lookup_gets, lookup_peaks_figure, other_networks, paired_across, relay_entries,
                     relay_state, relayed_networks)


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
