"""Test hosts for the roads: network namespaces on a bridge of their own.

Every run takes a fresh id. Its bridge sits in a hub namespace of the run's
own, and every node's namespace has one veth link to it and no default route:
nothing a road sends can leave the run's namespaces. The run is recorded under
/run/vyn-roads/<id> (owner pid and start time) before anything is made, so a
later run can sweep what a run that died left behind, and never touches one
that is alive.
"""

import os
import secrets
import shutil
import signal
import subprocess
import sys
import time

STATE_DIR = "/run/vyn-roads"
PREFIX = "vynr-"
SUBNET = "198.18"  # the benchmarking range: no one's network, and never routed here
HOME_SUBNET = "198.19"  # the homes behind their routers, from the same range


# An empty conntrack delete of the IPv4 family: the kernel drops every entry.
CONNTRACK_FLUSH = r"""
import socket, struct
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
msg = struct.pack("=IHHII", 20, (1 << 8) | 2, 1 | 4, 1, 0) + struct.pack("=BBH", socket.AF_INET, 0, 0)
s.send(msg)
reply = s.recv(4096)
kind, = struct.unpack("=H", reply[4:6])
err, = struct.unpack("=i", reply[16:20])
if kind != 2 or err != 0:
    raise SystemExit(f"conntrack flush refused: type {kind} error {err}")
"""


def sh(*args, check=True, input=None):
    """Runs one command and returns its stdout; the test hosts' plumbing only."""
    done = subprocess.run(list(args), input=input, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: exit {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def proc_start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def owner_alive(run_dir):
    try:
        pid, start = open(os.path.join(run_dir, "owner")).read().split()
    except (OSError, ValueError):
        return False
    return proc_start_time(int(pid)) == start


def namespaces():
    out = sh("ip", "netns", "list", check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def kill_if(pid, still_ours):
    """SIGKILL to `pid` only when `still_ours(pid)` holds. The pidfd is taken
    before the check, so a pid handed to another process meanwhile is either
    refused by the check or met by a signal to the one that ended."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        if still_ours(pid):
            signal.pidfd_send_signal(fd, signal.SIGKILL)
            return True
    except OSError:
        pass
    finally:
        os.close(fd)
    return False


def ns_identity(path):
    """The network namespace a /proc/PID/ns/net or /run/netns/NAME names."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino)


def kill_namespace(ns):
    """Ends every process in one of our namespaces, by pid, then removes it.
    The listing is stale by the time each pid is signalled: a pid is killed
    only while its holder is still in the namespace."""
    own = ns_identity(f"/run/netns/{ns}")
    for _ in range(50 if own else 0):
        pids = [int(p) for p in sh("ip", "netns", "pids", ns, check=False).split()]
        if not pids:
            break
        for pid in pids:
            kill_if(pid, lambda p: ns_identity(f"/proc/{p}/ns/net") == own)
        time.sleep(0.02)
    sh("ip", "netns", "delete", ns, check=False)


def run_alive(run_id):
    """True while the run that owns `run_id` is alive, read now."""
    return owner_alive(os.path.join(STATE_DIR, run_id))


def sweep():
    """Removes what runs that are no longer alive left behind."""
    live = set()
    if os.path.isdir(STATE_DIR):
        for run_id in os.listdir(STATE_DIR):
            run_dir = os.path.join(STATE_DIR, run_id)
            if owner_alive(run_dir):
                live.add(run_id.removeprefix(".new-"))
                continue
            if run_id.startswith(".new-"):
                # A record being staged may not hold its owner yet: only an old
                # one is a dead run's.
                try:
                    if time.time() - os.stat(run_dir).st_mtime < 60:
                        continue
                except OSError:
                    continue
            for ns in namespaces():
                if ns.startswith(f"{PREFIX}{run_id}-"):
                    kill_namespace(ns)
            shutil.rmtree(run_dir, ignore_errors=True)
    for ns in namespaces():
        if not ns.startswith(PREFIX):
            continue
        run_id = ns[len(PREFIX):].split("-")[0]
        # A run records itself before it makes its namespaces, so one that
        # started after the listing above is alive by now: look again.
        if run_id not in live and not run_alive(run_id):
            kill_namespace(ns)


class Host:
    def __init__(self, net, index):
        self.net = net
        self.index = index
        self.ns = f"{PREFIX}{net.id}-n{index}"
        self.link = f"vr{net.id}h{index}"  # the hub's end of the veth (<= 15 bytes)
        self.addr = f"{SUBNET}.{net.octet}.{10 + index}"

    def ip(self, *args, check=True):
        return sh("ip", "-n", self.ns, *args, check=check)

    def nft(self, script):
        sh("ip", "netns", "exec", self.ns, "nft", "-f", "-", input=script)

    def wrap(self, argv):
        """The argv that runs `argv` inside this host's namespace."""
        return ["nsenter", f"--net=/run/netns/{self.ns}", "--"] + list(argv)

    # ---- faults ---------------------------------------------------------------------

    def cut_from(self, *others):
        """Drops every packet between this host and the others, both ways."""
        addrs = ", ".join(o.addr for o in others)
        self.nft(f"""
table inet roadcut {{
  chain input {{ type filter hook input priority 0; ip saddr {{ {addrs} }} drop; }}
  chain output {{ type filter hook output priority 0; ip daddr {{ {addrs} }} drop; }}
}}""")

    def heal(self):
        sh("ip", "netns", "exec", self.ns, "nft", "delete", "table", "inet", "roadcut", check=False)

    def lose(self, percent):
        """Drops `percent` % of the packets this host takes in and of those it sends."""
        self.nft(f"""
table inet roadloss {{
  chain input {{ type filter hook input priority 0; iifname "eth0" numgen random mod 100 < {percent} drop; }}
  chain output {{ type filter hook output priority 0; oifname "eth0" numgen random mod 100 < {percent} drop; }}
}}""")

    def lose_forwarded(self, percent):
        """A router's lossy line: drops `percent` % of the packets it forwards
        in from its uplink and of those it forwards out to it."""
        self.nft(f"""
table inet roadfwdloss {{
  chain forward {{
    type filter hook forward priority -10;
    iifname "eth0" numgen random mod 100 < {percent} drop
    oifname "eth0" numgen random mod 100 < {percent} drop
  }}
}}""")

    def unlose_forwarded(self):
        sh("ip", "netns", "exec", self.ns, "nft", "delete", "table", "inet", "roadfwdloss", check=False)

    def unlose(self):
        sh("ip", "netns", "exec", self.ns, "nft", "delete", "table", "inet", "roadloss", check=False)

    def move_address(self, new_last_octet):
        """A clean address change: the new address comes up, then the old one
        goes (a home's host moves within its home's network)."""
        old = self.addr
        home = getattr(self, "lan", None)
        prefix = home.rsplit(".", 1)[0] if home else f"{SUBNET}.{self.net.octet}"
        self.addr = f"{prefix}.{new_last_octet}"
        # The new address is a secondary of the old one's subnet: without
        # promotion the kernel drops it together with the primary.
        sh("ip", "netns", "exec", self.ns, "sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1")
        self.ip("addr", "add", f"{self.addr}/24", "dev", "eth0")
        self.ip("addr", "del", f"{old}/24", "dev", "eth0")
        if home:  # its only way out, should the kernel have dropped it with the old address
            self.ip("route", "replace", "default", "via", f"{prefix}.1")

    def flush_conntrack(self):
        """Forgets every flow the host's connection tracking holds (on a
        router: every NAT mapping), as `conntrack -F` does, through netlink."""
        sh("ip", "netns", "exec", self.ns, sys.executable, "-c", CONNTRACK_FLUSH)

    def delay(self, ms):
        """Delays both directions of this host's link by `ms` through a vde hub and
        wirefilter (this kernel has no netem): the link moves from the run's
        bridge to a bridge of its own with tap A; tap B joins the run's bridge."""
        net = self.net
        a, b = f"vr{net.id}a{self.index}", f"vr{net.id}b{self.index}"
        local = f"vr{net.id}l{self.index}"
        sock = os.path.join(net.dir, f"vde{self.index}")
        for tap in (a, b):
            net.hub("tuntap", "add", "dev", tap, "mode", "tap")
            net.hub("link", "set", tap, "up")
        net.hub("link", "add", local, "type", "bridge")
        net.hub("link", "set", local, "up")
        net.hub("link", "set", self.link, "master", local)
        net.hub("link", "set", a, "master", local)
        net.hub("link", "set", b, "master", net.bridge)
        log = open(os.path.join(net.dir, f"vde{self.index}.log"), "w")
        hub = ["nsenter", f"--net=/run/netns/{net.hub_ns}", "--"]
        subprocess.run(hub + ["vde_switch", "--daemon", "--hub", "--tap", a, "--sock", sock],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        subprocess.run(hub + ["setsid", "-f", "sh", "-c",
                              f"sleep infinity | wirefilter -v {sock}:tap://{b} -d {ms}"],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)


def nat_rules(router, lan, nat):
    """The router's NAT for its home network `lan`: "eim" keeps the port for
    every destination (Linux `masquerade`), "adm" takes a fresh random port
    per destination, "rnd" a port drawn from the flow's addresses (Linux
    `masquerade random`: a new one for each destination, and at a flush)."""
    mapping = {"eim": "masquerade", "adm": "masquerade fully-random", "rnd": "masquerade random"}[nat]
    # An unanswered packet from outside is dropped before conntrack keeps
    # it, so it never takes the port a later flow from inside maps to.
    router.nft(f"""
table ip roadnat {{
  chain post {{ type nat hook postrouting priority 100; oifname "eth0" ip saddr {lan} {mapping}; }}
  chain input {{ type filter hook input priority 0; iifname "eth0" ct state new drop; }}
  chain forward {{ type filter hook forward priority 0; iifname "eth0" ct state new drop; }}
}}""")


class Net:
    """N hosts on a bridge of their own; `close` (or the with-block) removes all."""

    def __init__(self, count):
        sweep()
        os.makedirs(STATE_DIR, exist_ok=True)
        # The run's record appears whole (owner written, then renamed into
        # place), so a sweep running beside it never takes it for a dead one.
        while True:
            self.id = secrets.token_hex(3)
            self.dir = os.path.join(STATE_DIR, self.id)
            staging = os.path.join(STATE_DIR, f".new-{self.id}")
            os.makedirs(staging, 0o700, exist_ok=True)
            with open(os.path.join(staging, "owner"), "w") as f:
                f.write(f"{os.getpid()} {proc_start_time(os.getpid())}\n")
            try:
                os.rename(staging, self.dir)
                break
            except OSError:
                shutil.rmtree(staging, ignore_errors=True)
        self.octet = int(self.id[:2], 16)
        self.hub_ns = f"{PREFIX}{self.id}-hub"
        self.bridge = f"vr{self.id}br"
        self.hosts = []
        self.homes = []
        try:
            sh("ip", "netns", "add", self.hub_ns)
            self.hub("link", "set", "lo", "up")
            self.hub("link", "add", self.bridge, "type", "bridge")
            # mDNS crosses the bridge as on a plain switch.
            self.hub("link", "set", self.bridge, "type", "bridge", "mcast_snooping", "0")
            self.hub("link", "set", self.bridge, "up")
            for i in range(count):
                self.add_host()
        except BaseException:
            self.close()
            raise

    def wrap(self, argv):
        """The argv that runs `argv` in the hub's namespace, where every link's port is."""
        return ["nsenter", f"--net=/run/netns/{self.hub_ns}", "--"] + list(argv)

    def hub(self, *args):
        return sh("ip", "-n", self.hub_ns, *args)

    def add_host(self):
        host = Host(self, len(self.hosts))
        sh("ip", "netns", "add", host.ns)
        sh("ip", "link", "add", host.link, "netns", self.hub_ns, "type", "veth", "peer", "name", "eth0",
           "netns", host.ns)
        self.hub("link", "set", host.link, "master", self.bridge)
        self.hub("link", "set", host.link, "up")
        host.ip("link", "set", "lo", "up")
        host.ip("addr", "add", f"{host.addr}/24", "dev", "eth0")
        host.ip("link", "set", "eth0", "up")
        # One family on the link, so a fault that names addresses covers every path.
        sh("ip", "netns", "exec", host.ns, "sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1")
        # Multicast (LAN discovery) leaves through the link; nothing has a default route.
        host.ip("route", "add", "224.0.0.0/4", "dev", "eth0")
        self.hosts.append(host)
        return host

    def add_home(self, nat=None):
        """A home network: a router on the bridge and one host behind it on a
        subnet of its own, its only way out through the router. `nat` None:
        the home's subnet is routed (every host on the bridge reaches it through
        the router); "eim": the router masquerades with an endpoint-independent
        mapping (the port kept for every destination); "adm": a fresh random
        port per destination (address-dependent, no punching through it).
        Either NAT takes in only what answers a flow from inside. Returns the
        inner host; its router is `host.router`."""
        router = self.add_host()
        home = Host(self, len(self.hosts))
        home.router = router
        self.homes.append(home)
        lan = f"{HOME_SUBNET}.{len(self.homes)}"
        home.addr = f"{lan}.2"
        home.lan = f"{lan}.0/24"
        sh("ip", "netns", "add", home.ns)
        sh("ip", "link", "add", "lan0", "netns", router.ns, "type", "veth", "peer", "name", "eth0",
           "netns", home.ns)
        router.ip("addr", "add", f"{lan}.1/24", "dev", "lan0")
        router.ip("link", "set", "lan0", "up")
        home.ip("link", "set", "lo", "up")
        home.ip("addr", "add", f"{home.addr}/24", "dev", "eth0")
        home.ip("link", "set", "eth0", "up")
        home.ip("route", "add", "default", "via", f"{lan}.1")
        sh("ip", "netns", "exec", home.ns, "sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1")
        sh("ip", "netns", "exec", router.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        if nat is None:
            for other in self.hosts:  # the hosts on the bridge (a home reaches out through its router)
                if other is not router and other not in self.homes:
                    other.ip("route", "add", home.lan, "via", router.addr)
            for earlier in self.homes[:-1]:
                if earlier.router is not router and not getattr(earlier, "nat", None):
                    router.ip("route", "add", earlier.lan, "via", earlier.router.addr)
        else:
            nat_rules(router, home.lan, nat)
        home.nat = nat
        self.hosts.append(home)
        return home

    def add_shared_home(self, nat, count):
        """A home network of `count` hosts behind one router that NATs them
        (`nat` as add_home takes it): a household or small office, whose
        machines all reach the outside from the router's one address. Returns
        the inner hosts, each with `router`, `nat` and `lan` as add_home sets."""
        router = self.add_host()
        index = len(self.homes) + 1
        lan = f"{HOME_SUBNET}.{index}"
        router.ip("link", "add", "lan0", "type", "bridge")
        router.ip("addr", "add", f"{lan}.1/24", "dev", "lan0")
        router.ip("link", "set", "lan0", "up")
        sh("ip", "netns", "exec", router.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        homes = []
        for i in range(count):
            home = Host(self, len(self.hosts))
            home.router, home.nat = router, nat
            home.addr, home.lan = f"{lan}.{2 + i}", f"{lan}.0/24"
            sh("ip", "netns", "add", home.ns)
            sh("ip", "link", "add", f"lan{i + 1}", "netns", router.ns, "type", "veth", "peer", "name", "eth0",
               "netns", home.ns)
            router.ip("link", "set", f"lan{i + 1}", "master", "lan0")
            router.ip("link", "set", f"lan{i + 1}", "up")
            home.ip("link", "set", "lo", "up")
            home.ip("addr", "add", f"{home.addr}/24", "dev", "eth0")
            home.ip("link", "set", "eth0", "up")
            home.ip("route", "add", "default", "via", f"{lan}.1")
            sh("ip", "netns", "exec", home.ns, "sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1")
            self.hosts.append(home)
            homes.append(home)
        # Counted as one home per host, so the next home's network is a fresh one.
        self.homes.extend(homes)
        nat_rules(router, homes[0].lan, nat)
        return homes

    def close(self):
        for ns in [h.ns for h in self.hosts] + [self.hub_ns]:
            kill_namespace(ns)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
