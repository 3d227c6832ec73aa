"""Roads across networks: homes behind routers and NATs, the address
lookup's bootstrap node and the relay on a public host, pairing across them,
and what the hub's capture (sniff.py) kept."""

import hashlib
import os
import re
import secrets
import socket
import struct

import roadlib
from roadlib import now, show_code, wait_for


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


def udp_payloads(path):
    """The UDP payloads sniff.py kept, in order."""
    data = captured(path)
    out, at = [], 0
    while at + 4 <= len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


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
