#!/usr/bin/env python3
"""A bootstrap node of the wide-area lookup table for the roads' public host:
a bare libtorrent DHT node on a fixed port, joined to nothing else, with
libtorrent's defaults (it stops answering an address that sends it 50
packets within 10 s, for five minutes). Each such ban is printed as it
happens, so a road can tell that no node of its was cut off. It counts
too, per source address, the lookups (get_peers and get), the puts and all
the packets it took in any 10 s, and prints each new peak, so a road can
tell how close its nodes came to a ban.

    lookup_node.py PORT            prints READY once its UDP socket is bound
                                   (the session binds it on a thread of its
                                   own, after the constructor returns), then
                                   "BANNED <line of libtorrent's>" per ban,
                                   "PEAK <address> lookups=N puts=N packets=N"
                                   whenever an address's count in a 10 s window
                                   rises above its last peak, and
                                   "GET <address> <target hex>" per item asked for,
                                   and "AT <unix time> get|put <address> <target hex>"
                                   per item asked for or put, for a road's timeline
"""

import collections
import hashlib
import re
import sys
import time

import libtorrent as lt

port = int(sys.argv[1])
session = lt.session({
    "listen_interfaces": f"0.0.0.0:{port}",
    "enable_dht": True,
    "dht_bootstrap_nodes": "",
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "enable_incoming_tcp": False,
    "enable_outgoing_tcp": False,
    "enable_incoming_utp": False,
    "enable_outgoing_utp": False,
    # The table's own log, where its bans are told, and each packet it takes
    # or sends; a queue long enough that none is dropped between two reads.
    "alert_mask": lt.alert.category_t.dht_log_notification | lt.alert.category_t.dht_operation_notification
    | lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    "alert_queue_size": 100000,
})

WINDOW = 10.0  # libtorrent's rate window for a ban
KINDS = {b"get_peers": "lookups", b"get": "lookups", b"put": "puts"}
INCOMING = re.compile(r"^<== \[(.+?)\]")


class Rates:
    """The packets of one source address within the last WINDOW seconds, by kind, and their peaks."""

    def __init__(self):
        self.seen = {k: collections.deque() for k in ("lookups", "puts", "packets")}
        self.peak = {k: 0 for k in self.seen}

    def take(self, kinds, at):
        rose = False
        for kind in kinds:
            q = self.seen[kind]
            q.append(at)
            while q[0] <= at - WINDOW:
                q.popleft()
            if len(q) > self.peak[kind]:
                self.peak[kind] = len(q)
                rose = True
        return rose


def query_of(buf):
    """The query's name and, for a get, the target it asks for (hex)."""
    try:
        msg = lt.bdecode(bytes(buf))
    except Exception:
        return None, None
    if not isinstance(msg, dict) or msg.get(b"y") != b"q":
        return None, None
    args = msg.get(b"a")
    target = args.get(b"target") if isinstance(args, dict) else None
    if msg.get(b"q") == b"put" and isinstance(args, dict) and isinstance(args.get(b"k"), bytes):
        target = hashlib.sha1(args[b"k"] + (args.get(b"salt") or b"")).digest()
    return msg.get(b"q"), target.hex() if isinstance(target, bytes) else None


rates = collections.defaultdict(Rates)
ready = False
while True:
    session.wait_for_alert(1000)
    at = time.monotonic()
    for alert in session.pop_alerts():
        text = alert.message()
        if isinstance(alert, lt.listen_succeeded_alert) and alert.socket_type == lt.socket_type_t.udp:
            if not ready:
                print("READY", flush=True)
            ready = True
        elif isinstance(alert, lt.listen_failed_alert):
            sys.exit(f"lookup_node.py: {text}")
        if isinstance(alert, lt.dht_pkt_alert):
            m = INCOMING.match(text)
            if not m:
                continue
            addr = m.group(1).rsplit(":", 1)[0].strip("[]")
            query, target = query_of(alert.pkt_buf)
            kind = KINDS.get(query)
            if query == b"get" and target:
                print(f"GET {addr} {target}", flush=True)
            if query in (b"get", b"put") and target:
                # When each ask and put came, for reading a road's timeline afterwards.
                print(f"AT {time.time():.3f} {query.decode()} {addr} {target}", flush=True)
            r = rates[addr]
            if r.take(["packets"] + ([kind] if kind else []), at):
                print(f"PEAK {addr} lookups={r.peak['lookups']} puts={r.peak['puts']} packets={r.peak['packets']}",
                      flush=True)
        elif "BANNING PEER" in text:
            print("BANNED", text, flush=True)
