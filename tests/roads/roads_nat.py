"""Roads behind NATs: relayed and punched pairs, faults at a NAT and at the
relay, mappings flushed and LAN addresses moved, and a NATed node's goodbye."""

import os
import random
import re
import signal
import struct
import threading
import time

import roadlib
from roadlib import RoadFailed, now, status_nodes, wait_for
from roadsteps import (NOT_CONFIRMED, all_paths, listed_at, listen, median, ms, numbered_sends, peer_paths, reach_again,
                       received, road, secs_text, send, sends_across, shown_offline, tally)
from roadwan import paired_across, relay_back, relay_entries, relay_state, relayed_networks, udp_flows, udp_payloads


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
    path, ten senders going each way (20 sends in flight); a's LAN address
    changes for the first time (to an address it never had), and its NAT
    maps the new one to a new port, which b's NAT lets nothing in from. Every
    send ends delivered once, or refused and not delivered, none lost or
    doubled; none around the change takes over a second (the sends in flight
    go again over the relay at once, under their own operation ids), and the
    two are on a direct path again by the time they end."""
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

    ways = [(a, "bob", f"a{k}") for k in range(10)] + [(b, "alice", f"b{k}") for k in range(10)]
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
    # The path found at the change may be the relayed one; by now the two
    # have punched their way to a direct one again.
    paths = (peer_paths(a).get(b.id), peer_paths(b).get(a.id))
    around = [(tag, t0 - moved, secs, code) for tag, rows in results.items() for _, t0, secs, code in rows
              if t0 + secs > moved and t0 < moved + 11]
    # A sanitized build is held to the fault bound, as recoveries are.
    goal = road.recovery_bound(1)
    slow = sorted(((tag, round(start, 2), round(secs, 2), code) for tag, start, secs, code in around
                   if secs > goal), key=lambda x: -x[2])
    exits = {}
    for _, _, _, code in around:
        exits[code] = exits.get(code, 0) + 1
    worst = {side: max([secs for tag, _, secs, _ in around if tag[0] == side] or [0]) for side in "ab"}
    in_flight = [(tag, secs, code) for tag, start, secs, code in around if start <= 0]
    road.figure(f"a's first LAN address change behind a port-keeping NAT, ten senders each way on a direct path: "
                f"{len(in_flight)} sends in flight at it and {len(around)} around it, exits {exits}; the longest "
                f"from a {worst['a']:.2f} s, from b {worst['b']:.2f} s; {len(slow)} over {goal} s; paths 11 s after "
                f"(a's, b's): {paths}")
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
    # A sanitized build on a loaded machine may let a send outlast its
    # bound: unconfirmed then, never lost or doubled (above).
    allowed = {0, NOT_CONFIRMED} if roadlib.SANITIZED else {0}
    road.check(exits.keys() <= allowed, f"sends around a's first address change did not all end delivered: {exits}")
    road.check(not slow, f"no send around a's first address change takes over {goal} s: {slow[:6]}")
    road.check(paths == ("direct", "direct"), f"a and b are not on a direct path again 11 s after the change: {paths}")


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


def direct_pair_behind(road, nat):
    """a behind a NAT (`nat`) and c on the open network, paired, alice
    listening on a and carol on c, each in the other's registry, and a's path
    to c direct. Returns (a, c, alice's listener, carol's listener)."""
    (a, c), _, _, _, _, _ = relayed_networks(road, [nat, None])
    paired_across(road, c, [(a, c)])
    pa, pc = listen(a, "alice"), listen(c, "carol")
    wait_for("carol in a's registry", lambda: listed_at(a, "carol", c), 60, 0.3)
    wait_for("alice in c's registry", lambda: listed_at(c, "alice", a), 60, 0.3)
    # c's pump may reach a through the relay before a's reaches c straight;
    # a's punch back to c then makes the path direct a moment later.
    wait_for("a's path to c direct", lambda: peer_paths(a).get(c.id) == "direct", 30, 0.2)
    return a, c, pa, pc


def flush_direct_rounds(road, nat):
    """Six flushes of the NAT (`nat`) of a, on a settled direct path to c on
    the open network, the first send after each within 1 s: a's in the even
    rounds, c's in the odd ones."""
    a, c, pa, pc = direct_pair_behind(road, nat)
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


def sends_tallied(road, node, target, tag, receiver, p, rows, count=1, until_delivered=False, bound=30):
    """Numbered sends from `node` to `target` under `tag`, each kept in `rows`
    as (tag, index, started, secs, exit); with `until_delivered`, sends on
    until one ends 0 (within `bound` seconds). Returns the seconds from the
    call to the end of the first send that ended 0 (None: none did)."""
    t, i = now(), 0
    while True:
        started = now()
        res = send(node, target, tag, f"{tag} {i}", timeout=30)
        rows.append((tag, i, started - t, res.secs, res.code, receiver, p))
        i += 1
        if res.code == 0 and until_delivered:
            return now() - t
        if not until_delivered and i >= count:
            return None
        if until_delivered and now() - t > bound:
            return None


@road
def road_nat_flush_after_move(road):
    """A node behind the common home router's NAT (a: `masquerade`) on a
    direct path to one on the open network (c). Six rounds: a's LAN address
    changes (to one it never had), both sides send, and 12 s after the change
    a's NAT forgets every mapping. In rounds 0, 2 and 4 c sends first while
    a has nothing to send, in the others a does; the first send after the
    flush goes through within a second either way. The change maps a's flows
    to c and to the relay at ports of their own, and the flush puts them all
    back on a's own port: the relay still sees a where it did, so a learns
    nothing, and c's nudge through a's relay is what reaches a. It dials the
    allocation named by the rows c holds of a, which a wrote as it dialled c
    from its new address: while that dial went before the relay answered
    there, they named the allocation a had before the change, or none, and
    c's send waited for a's silence (5 s) and a dial (6.0-8.1 s in 2 of 3
    rounds). Every send's exit is held against what the receiver took: each
    that ended 0 was taken once, none refused was taken."""
    flush_after_move_rounds(road, "eim")


@road
def road_nat_flush_after_move_random(road):
    """As nat_flush_after_move, behind a NAT that draws a's port from each
    flow's addresses (`masquerade random`): the flush maps a anew for every
    destination."""
    flush_after_move_rounds(road, "rnd")


def flush_after_move_rounds(road, nat):
    """Six address changes of a behind its NAT (`nat`), each followed 12 s
    later by a flush, on a direct path to c on the open network; every send
    kept with its exit, to be held against what its receiver took."""
    a, c, pa, pc = direct_pair_behind(road, nat)
    rows, took, bound = [], [], 30
    for i in range(6):
        a.host.move_address(200 + i)
        moved = now()
        road.log(f"round {i}: a moved to {a.host.addr}")
        # Both ways through again after the change.
        for node, target, receiver, p in ((a, "carol", c, pc), (c, "alice", a, pa)):
            sends_tallied(road, node, target, f"moved{i}{node.name}", receiver, p, rows, until_delivered=True,
                          bound=40)
        wait_for(f"round {i}: a's path to c direct", lambda: peer_paths(a).get(c.id) == "direct", 30, 0.2)
        time.sleep(max(0.0, moved + 12 - now()))
        sender, target, receiver, p = (c, "alice", a, pa) if i % 2 == 0 else (a, "carol", c, pc)
        # a's dial after the change may have reached c's relayed address: a
        # path a calls direct and c relayed.
        c_paths = all_paths(c, a)
        a.host.router.flush_conntrack()
        road.log(f"round {i}: flushed {now() - moved:.2f} s")
        secs = sends_tallied(road, sender, target, f"first{i}", receiver, p, rows, until_delivered=True,
                             bound=bound)
        took.append((sender.name, secs, c_paths))
        road.log(f"round {i}: {sender.name}'s first send delivered {secs_text(secs, bound)} after the flush "
                 f"(c's paths to a: {sorted(c_paths)})")
        for node, target, receiver, p in ((a, "carol", c, pc), (c, "alice", a, pa)):
            sends_tallied(road, node, target, f"after{i}{node.name}", receiver, p, rows, count=2)
    exits = {}
    for row in rows:
        exits[row[4]] = exits.get(row[4], 0) + 1
    # Every send's exit against what its receiver took.
    wrong = []
    for tag in sorted({row[0] for row in rows}):
        mine = [row for row in rows if row[0] == tag]
        receiver, p = mine[0][5], mine[0][6]
        ok = [r[1] for r in mine if r[4] == 0]
        wait_for(f"{tag}'s sends shown", lambda tag=tag, ok=ok, receiver=receiver, p=p: len(
            [1 for f, _ in received(receiver, p) if f == tag]) >= len(ok), 30, 0.2)
        lost, dup, _, lied = tally(ok, [r[1] for r in mine if r[4] not in (0, NOT_CONFIRMED)],
                                   received(receiver, p), tag)
        if lost or dup or lied:
            wrong.append(f"{tag}: {lost} acknowledged yet lost, {dup} doubled, {lied} refused yet delivered")
    road.figure(f"a's NAT ({nat}) flushed 12 s after each of six LAN address changes: the first send after it "
                "delivered after " + ", ".join(f"{secs_text(s, bound)} from {n} (c's paths {'/'.join(sorted(cp))})"
                                               for n, s, cp in took) +
                f"; {len(rows)} sends in all, exits {exits}")
    road.check(not wrong, f"sends whose exit does not match what was taken: {wrong}")
    for i, (name, secs, cp) in enumerate(took):
        what = f"round {i}: {name}'s first send after the flush goes through within 1 s"
        if name == c.name and "relayed" in cp:
            # c's end of the path goes through its own allocation, which no
            # nudge follows: the send waits for the silence bound (5 s).
            road.expect_open("204", secs is not None and secs <= 1, what + " on a path c holds relayed")
        else:
            road.within(secs, 1, what)
