"""The steps the roads share: the road registry, listening, sending and
counting what arrived, pairing on one network, and the faults in transit that
hold a sender's packets or a receiver's answers."""

import re
import secrets
import statistics
import sys
import threading
import time

import roadnet
from roadlib import now, pair_all, status_nodes, wait_for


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


def last_line(res):
    lines = (res.out + res.err).strip().splitlines()
    return lines[-1] if lines else f"exit {res.code}"


def thread_count(pid):
    """The threads a process runs."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def side_by_side(fn, items, workers=4):
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


def gone(pid):
    """Whether the process has ended (a zombie counts: it runs no more)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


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


def all_paths(node, peer):
    """The paths of every connection `node` holds to `peer`, as `node status --json` shows them."""
    return {p["path"] for p in node.status_json().get("peer_paths") or [] if p["node"] == peer.id}


def peer_paths(node):
    """Each connected peer node's path ("direct" or "relayed"), as `node status --json` shows it."""
    return {p["node"]: p["path"] for p in node.status_json().get("peer_paths") or []}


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


def last(path):
    return re.split(r"[.\[]", path)[-1]
