"""The roads' nodes: one home per test host, the real `vyn` run inside it.

A road is a function of a `Road`: it asks for nodes, drives them through the
command line as a user would (a pseudo-terminal where the command asks a
person), checks what it sees with `check`, and reports measured figures with
`figure`. A bound that an open issue (named as [P3]) must still mend is
checked with `expect_open`: when it does not hold the road says XFAIL and still
passes; when it does hold it says XPASS, so the mark is seen to be stale.
"""

import base64
import hashlib
import hmac
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import roadnet

VYN = None  # the executable under test, set by the runner
OUT = None  # where a road's figures and homes go, set by the runner
SANITIZED = False  # the executable is a sanitized build (--sanitized), set by the runner

# What a recovery may take on a sanitized build before it shows a fault rather
# than a slow build on a loaded machine: the goals themselves are checked on
# the build users run, and the sanitized build's figures are recorded.
FAULT_BOUND = 60


class RoadFailed(Exception):
    pass


def now():
    return time.monotonic()


def wait_for(what, predicate, timeout, step=0.05):
    """Waits on an event (a file's content, a command's answer), never a fixed sleep."""
    deadline = now() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if now() >= deadline:
            raise RoadFailed(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(step)


def totp(secret_b32, unix_secs):
    """The 6-digit code of a base32 seed at a time, as an authenticator computes it."""
    pad = "=" * (-len(secret_b32) % 8)
    key = base64.b32decode(secret_b32 + pad)
    mac = hmac.new(key, struct.pack(">Q", int(unix_secs) // 30), hashlib.sha1).digest()
    off = mac[19] & 0x0F
    return f"{(struct.unpack('>I', mac[off:off + 4])[0] & 0x7FFFFFFF) % 1_000_000:06d}"


def clear_of_step_end(margin=6):
    """Waits until the current 30 s step has at least `margin` seconds left."""
    while 30 - time.time() % 30 < margin:
        time.sleep(0.2)


class Result:
    def __init__(self, argv, code, out, err, secs):
        self.argv, self.code, self.out, self.err, self.secs = argv, code, out, err, secs

    @property
    def text(self):
        return self.out + self.err

    def json(self):
        return json.loads(self.out)

    def __repr__(self):
        return f"`vyn {' '.join(self.argv)}` exit {self.code}\n--- stdout\n{self.out}--- stderr\n{self.err}"


class Terminal:
    """A command on a pseudo-terminal of its own, read as it goes."""

    def __init__(self, node, argv):
        self.node = node
        self.argv = argv
        self.buf = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.environ.clear()
                os.environ.update(node.env)
                cmd = node.host.wrap([VYN] + list(argv))
                os.execvp(cmd[0], cmd)
            finally:
                os._exit(127)
        self.code = None

    @property
    def text(self):
        return self.buf.decode(errors="replace")

    def _pump(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if r:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if chunk:
                self.buf += chunk
                return True
            self._reap(block=True)
            return False
        self._reap(block=False)
        return self.code is None

    def _reap(self, block):
        if self.code is not None:
            return
        pid, status = os.waitpid(self.pid, 0 if block else os.WNOHANG)
        if pid == self.pid:
            self.code = os.waitstatus_to_exitcode(status)

    def expect(self, pattern, timeout=30):
        rx = re.compile(pattern)
        deadline = now() + timeout
        while True:
            m = rx.search(self.text)
            if m:
                return m
            if now() >= deadline or not self._pump(min(0.2, max(0.0, deadline - now()))):
                if not rx.search(self.text):
                    raise RoadFailed(f"`vyn {' '.join(self.argv)}` never showed /{pattern}/:\n{self.text}")

    def send(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=60):
        deadline = now() + timeout
        while self.code is None and now() < deadline:
            self._pump(0.2)
        if self.code is None:
            raise RoadFailed(f"`vyn {' '.join(self.argv)}` did not end:\n{self.text}")
        return self.code

    def kill(self):
        if self.code is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._reap(block=True)
        os.close(self.fd)


class Node:
    def __init__(self, road, host, name):
        self.road = road
        self.host = host
        self.name = name
        self.root = os.path.join(road.dir, name)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home, mode=0o700)
        # The daemon's sockets live here, and a socket's path has at most 107
        # bytes: under a deep build directory the road's own would not fit.
        self.runtime = tempfile.mkdtemp(prefix=f"vyn-road-{name}-", dir="/tmp")
        # No relay: a road's nodes meet on their own link and nowhere else.
        with open(os.path.join(self.home, "daemon.json"), "w") as f:
            f.write('{"relay": "disabled"}\n')
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.root,
            "VYN_HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "VYN_NTP_SERVER": "off",
            # Each node is a computer of its own: the links it serves carry its name.
            "COMPUTERNAME": name,
            "NO_COLOR": "1",
            "TERM": "xterm-256color",
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        }
        self.procs = []
        self.start_error = None

    def start_quietly(self):
        try:
            self.start()
        except RoadFailed as e:
            self.start_error = e

    def vyn(self, *argv, input=None, timeout=90, env=None, hang_ok=False, preexec=None):
        """Runs `vyn` on this node. A run past `timeout` fails the road, unless
        `hang_ok`: then it is ended and its result has the code None.
        `preexec` runs in the child before it starts (a shell's `ulimit`)."""
        cmd = self.host.wrap([VYN] + list(argv))
        start = now()
        try:
            done = subprocess.run(cmd, input=input, capture_output=True, text=True, timeout=timeout,
                                  env={**self.env, **(env or {})}, cwd=self.root, preexec_fn=preexec)
        except subprocess.TimeoutExpired as e:
            if not hang_ok:
                raise RoadFailed(f"`vyn {' '.join(argv)}` on {self.name} ran past {timeout} s: "
                                 f"{(e.stdout or b'')!r} {(e.stderr or b'')!r}")
            self.road.log(f"{self.name}$ vyn {' '.join(argv)} -> still running after {timeout} s: ended")
            return Result(argv, None, "", "", now() - start)
        res = Result(argv, done.returncode, done.stdout, done.stderr, now() - start)
        self.road.log(f"{self.name}$ vyn {' '.join(argv)} -> {res.code} ({res.secs * 1000:.1f} ms)")
        if res.code != 0:
            self.road.log("    " + " | ".join((res.err or res.out).strip().splitlines()[-3:]))
        return res

    def ok(self, *argv, **kw):
        res = self.vyn(*argv, **kw)
        if res.code != 0:
            raise RoadFailed(f"on {self.name}: {res!r}")
        return res

    def terminal(self, *argv):
        t = Terminal(self, argv)
        self.procs.append(t)
        return t

    def spawn(self, *argv, stdout=None):
        """A long-running command (a listener), its output in a file of the node."""
        path = stdout or os.path.join(self.root, f"{argv[0]}-{len(self.procs)}.out")
        out = open(path, "w")
        p = subprocess.Popen(self.host.wrap([VYN] + list(argv)), stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=self.env, cwd=self.root)
        p.path = path
        self.procs.append(p)
        return p

    def read(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_text(self):
        """Every log the node's daemon and brain wrote: logs/ of its home and
        the logs beside it (daemon-effects.log)."""
        logs = os.path.join(self.home, "logs")
        paths = [os.path.join(logs, f) for f in sorted(os.listdir(logs))] if os.path.isdir(logs) else []
        paths += [os.path.join(self.home, f) for f in sorted(os.listdir(self.home)) if f.endswith(".log")]
        return "".join(self.read(p) for p in paths)

    # ---- the node's own facts, read the way a user would ---------------------------

    def daemon_pid(self):
        try:
            return int(open(os.path.join(self.home, "daemon.pid")).read().strip())
        except (OSError, ValueError):
            return None

    def node_id(self):
        return self.ok("--json", "whoami").json().get("node_id") or self.status_json()["node_id"]

    def status_json(self):
        return self.ok("--json", "node", "status").json()

    def net_up(self):
        res = self.vyn("--json", "node", "status")
        if res.code != 0:
            return False
        doc = res.json()
        return doc.get("net", {}).get("enabled") or doc.get("net_enabled")

    def start(self, preexec=None):
        """`vyn node start`, given more than one start window: on a loaded
        machine a sanitized daemon can answer after one window has run out,
        and a later start then finds it running."""
        for _ in range(4):
            res = self.vyn("node", "start", timeout=90, preexec=preexec)
            if res.code == 0 or "within the start window" not in res.err:
                break
        if res.code != 0:
            raise RoadFailed(f"on {self.name}: {res!r}")
        return res

    def stop(self):
        self.vyn("node", "stop", timeout=30)

    def close(self):
        for p in self.procs:
            if isinstance(p, Terminal):
                p.kill()
            elif p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Road:
    def __init__(self, name):
        self.name = name
        self.dir = os.path.join(OUT, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.nets = []
        self.nodes = []
        self.figures = []
        self.xfails = []
        self.xpasses = []
        self.hung = 0  # sends still running past their bound, ended by the road
        self.helpers = []
        self.logfile = open(os.path.join(self.dir, "road.log"), "w")
        self.t0 = now()

    def log(self, text):
        self.logfile.write(f"[{now() - self.t0:7.2f}] {text}\n")
        self.logfile.flush()

    def bare_net(self):
        """A run's bridge with no host yet, for a road that lays its own (homes, a public host)."""
        net = roadnet.Net(0)
        self.nets.append(net)
        return net

    def nodes_on(self, hosts, daemon=None, env=None):
        """One node on each host, its daemon.json holding `daemon` and its
        environment `env` beside the usual, the daemons started side by side."""
        nodes = []
        for host in hosts:
            n = Node(self, host, f"n{host.index}")
            if daemon is not None:
                with open(os.path.join(n.home, "daemon.json"), "w") as f:
                    json.dump(daemon, f)
            n.env.update(env or {})
            nodes.append(n)
        self.nodes.extend(nodes)
        starts = [threading.Thread(target=n.start_quietly) for n in nodes]
        for t in starts:
            t.start()
        for t in starts:
            t.join()
        for n in nodes:
            if n.start_error:
                raise n.start_error
        return nodes

    def helper(self, host, script, *args, ready="READY"):
        """A helper program of the suite (tests/roads/<script>) in a host's
        namespace (or the hub's, for host None), up once it prints `ready`;
        ended with the road."""
        path = os.path.join(self.dir, f"{script}-{len(self.helpers)}.out")
        out = open(path, "w")
        # Debian's own python3, where its python3-libtorrent lives, when the
        # suite's interpreter is another.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        argv = [python, os.path.join(os.path.dirname(os.path.abspath(__file__)), script)] + list(args)
        p = subprocess.Popen(host.wrap(argv), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        p.path = path
        self.helpers.append(p)
        wait_for(f"{script} ready", lambda: ready in open(path, errors="replace").read(), 30, 0.05)
        return p

    def net(self, count):
        net = roadnet.Net(count)
        self.nets.append(net)
        nodes = [Node(self, host, f"n{host.index}") for host in net.hosts]
        self.nodes.extend(nodes)
        # The daemons come up side by side, before the road's first step.
        starts = [threading.Thread(target=n.start_quietly) for n in nodes]
        for t in starts:
            t.start()
        for t in starts:
            t.join()
        for n in nodes:
            if n.start_error:
                raise n.start_error
        return nodes

    def check(self, cond, text):
        if not cond:
            raise RoadFailed(text)

    def figure(self, text):
        self.figures.append(text)
        self.log(f"FIGURE {text}")

    def recovery_bound(self, goal):
        """The bound a recovery is held to: its goal, or on a sanitized build the fault bound."""
        return FAULT_BOUND if SANITIZED else goal

    def within(self, secs, goal, text):
        """Checks a recovery against its goal of `goal` seconds (on a sanitized
        build against the fault bound); `secs` None: it did not recover."""
        bound = self.recovery_bound(goal)
        took = f"{secs:.1f} s" if secs is not None else f"more than {bound} s"
        self.check(secs is not None and secs <= bound, f"{text} (took {took}, bound {bound} s)")

    def expect_open(self, issue, cond, text):
        (self.xpasses if cond else self.xfails).append(f"[{issue}]: {text}")
        self.log(("XPASS" if cond else "XFAIL") + f" [{issue}] {text}")

    def close(self):
        for node in self.nodes:
            node.close()
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
                p.wait()
        for net in self.nets:
            net.close()
        self.logfile.close()


def run(fn):
    """Runs one road and prints its outcome, figures and open-issue marks; the exit code is ctest's."""
    road = Road(fn.__name__.removeprefix("road_"))
    failure = None
    try:
        fn(road)
    except RoadFailed as e:
        failure = str(e)
    except Exception:
        failure = traceback.format_exc()
    finally:
        secs = now() - road.t0
        # The homes and logs are evidence; the namespaces and processes are not kept.
        road.close()
    lines = [f"road {road.name}: {'FAILED' if failure else 'passed'} in {secs:.1f} s"]
    lines += [f"  figure: {f}" for f in road.figures]
    lines += [f"  XFAIL {x}" for x in road.xfails]
    lines += [f"  XPASS (the mark is stale) {x}" for x in road.xpasses]
    if failure:
        lines += [f"  failure: {line}" for line in failure.rstrip().splitlines()]
        lines += [f"  log: {road.dir}/road.log"]
    report = "\n".join(lines) + "\n"
    sys.stdout.write(report)
    with open(os.path.join(OUT, "figures.txt"), "a") as f:
        f.write(report)
    return 1 if failure else 0


# ---- the ceremonies, as a person does them ----------------------------------------

QR_OR_BLANK = re.compile(r"^[\s▀▄█]*$")


def create_subnet(node, name="lab", mode="open"):
    """`vyn subnet create` at a terminal: the admin code is typed back from the
    key it shows. `mode` "closed": unlisted subjects are refused."""
    t = node.terminal("subnet", "create", name, f"--{mode}")
    t.expect(r"current admin code", 60)
    admin = re.findall(r"--- ADMIN KEY \(create\) ---\s*otpauth://\S*?secret=([A-Z2-7]+)", t.text)
    node.road.check(len(admin) == 1, f"create showed {len(admin)} admin keys:\n{t.text}")
    clear_of_step_end()
    t.send(totp(admin[0], time.time()) + "\r")
    code = t.wait(60)
    node.road.check(code == 0, f"create exit {code}:\n{t.text}")
    node.road.check(f"SUBNET CREATED: {name}" in t.text, t.text)
    node.admin_secret = admin[0]
    return t


def show_code(node, name="lab"):
    """The member's current code, read off `vyn subnet show-code` as a person reads it."""
    clear_of_step_end()
    res = node.ok("subnet", "show-code", name)
    m = re.match(r"(\d{6})\n", res.out)
    node.road.check(m is not None, f"show-code printed no code first:\n{res!r}")
    secret = re.search(r"secret=([A-Z2-7]+)", res.out)
    node.member_secret = secret.group(1) if secret else None
    return m.group(1)


def join(node, member, name="lab"):
    code = show_code(member, name)
    res = node.vyn("subnet", "join", name, "--code", code, timeout=90)
    node.road.check(res.code == 0 and f"JOINED SUBNET: {name}" in res.out, f"join on {node.name}: {res!r}")
    return res


def node_ids(node):
    return node.status_json()["node_id_hex"]


def pair_all(road, nodes, name="lab", mode="open"):
    """The first node creates the subnet; every other joins it with a code read off the first."""
    create_subnet(nodes[0], name, mode)
    for n in nodes[1:]:
        join(n, nodes[0], name)
    for n in nodes:
        n.id = node_ids(n)


def status_nodes(node, name="lab"):
    doc = node.ok("--json", "subnet", "status", name, "--nodes").json()
    for s in doc["subnets"]:
        if s["name"] == name:
            return s, doc
    raise RoadFailed(f"{node.name} holds no subnet {name}: {doc}")
