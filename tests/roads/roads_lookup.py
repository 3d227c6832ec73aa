"""Roads of the address lookup across networks: pairing through it, its
bootstrap node up late or banning an address, and rosters of members that never
come online."""

import hashlib
import json
import os
import re
import secrets
import sys
import threading
import time

import roadlib
import roadnet
from roadlib import clear_of_step_end, now, show_code, wait_for
from roadsteps import listed_at, listen, median, ms, numbered_sends, received, road, tally
from roadwan import (ADDR_RECORD_SALT, LOOKUP_PORT, RELAY_PORT, captured, lookup_bans, lookup_peaks_figure,
                     other_networks, relay_entries, udp_flows, udp_payloads)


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
