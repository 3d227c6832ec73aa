"""Roads of what strangers meet: a QUIC version the peer endpoint does not
speak, no secret in any view, log or file others can read, and self-update
between peers under signed releases."""

import json
import os
import re
import sys
import time

import roadlib
import roadnet
from roadlib import now, totp, wait_for
from roadsteps import last, numbered_sends, paired, road, with_listener


VN_PROBE = r"""
import os, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
dcid, scid = os.urandom(8), os.urandom(8)
# A long-header Initial of a version no one speaks (the ?a?a?a?a pattern kept
# for forcing negotiation), padded to the 1200 bytes a client's first must be.
pkt = bytes([0xC0]) + bytes.fromhex("1a2a3a4a") + bytes([8]) + dcid + bytes([8]) + scid + bytes([0, 0x40, 0x10])
pkt += bytes(1200 - len(pkt))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
for _ in range(3):
    s.sendto(pkt, (host, port))
    try:
        data, _ = s.recvfrom(4096)
    except socket.timeout:
        continue
    if len(data) >= 7 and data[0] & 0x80 and data[1:5] == bytes(4):
        n = data[5]
        echoed = data[6:6 + n] == scid
        rest = data[6 + n:]
        m = rest[0]
        versions = rest[1 + m:]
        print("VN", "echoed" if echoed else "not-echoed",
              ",".join(versions[i:i + 4].hex() for i in range(0, len(versions) - 3, 4)))
        sys.exit(0)
    print("OTHER", data[:16].hex())
    sys.exit(0)
print("NONE")
"""


@road
def road_quic_version(road):
    a, b = road.net(2)
    roadlib.create_subnet(a)
    addr = wait_for("the peer endpoint's address",
                    lambda: (a.status_json().get("self_addr") or {}).get("addrs"), 30, 0.3)[0]["Ip"]
    host, port = addr.rsplit(":", 1)
    probe = roadnet.sh(*b.host.wrap([sys.executable, "-c", VN_PROBE, host, port])).strip()
    road.figure(f"an Initial of an unknown QUIC version: {probe}")
    road.check(probe.startswith("VN echoed"), "an unknown QUIC version is answered with Version Negotiation")
    # Whatever it answered, the endpoint still serves: a join goes through.
    roadlib.join(b, a)


SECRET_KEYS = re.compile(r"seed|secret|token|code|key|admin", re.I)


HEXISH = re.compile(r"^(?:[0-9a-fA-F]{20,}|[A-Z2-7]{16,}=*)$")


def secrets_at_rest(node):
    """Every secret a node's home holds: the node key's seed, the subnet and admin
    seeds (current and pending), knock codes and tokens: each as raw bytes."""
    found = {}
    ident = os.path.join(node.home, "identity")
    found["node key seed"] = bytes.fromhex(node.read(os.path.join(ident, "node.key")).strip())

    def walk(value, path):
        if isinstance(value, dict):
            for k, v in value.items():
                walk(v, f"{path}.{k}")
        elif isinstance(value, list):
            for i, v in enumerate(value):
                walk(v, f"{path}[{i}]")
        elif isinstance(value, str) and SECRET_KEYS.search(last(path)) and "pub" not in last(path) \
                and HEXISH.match(value):
            raw = bytes.fromhex(value) if re.fullmatch(r"[0-9a-fA-F]+", value) else \
                __import__("base64").b32decode(value + "=" * (-len(value) % 8))
            found[path] = raw

    for root, _, files in os.walk(node.home):
        for f in files:
            if f.endswith(".json"):
                try:
                    walk(json.loads(node.read(os.path.join(root, f))), os.path.relpath(os.path.join(root, f),
                                                                                         node.home))
                except ValueError:
                    pass
    return found


def forms(raw):
    import base64
    out = {raw.hex(), raw.hex().upper(), base64.b32encode(raw).decode().rstrip("="),
           base64.b64encode(raw).decode().rstrip("="), base64.urlsafe_b64encode(raw).decode().rstrip("=")}
    if len(raw) == 32:
        out.add(raw.hex()[:8])  # a node key's seed shown where a short node id goes
    return out


@road
def road_secret_scan(road):
    a, b, c = paired(road)
    t_start = time.time()
    pb = with_listener(road, [a, b, c])
    ok, _, _ = numbered_sends(a, "bob", "alice", 3)
    road.check(len(ok) == 3, "sends failed")
    a.ok("knock", "bob", "--send-only", "--surfaces", "msg")
    minted = b.vyn("knock", "new-code", "--surfaces", "msg", env={"VYN_ENDPOINT_ID": "bob"})
    road.log(f"new-code: {minted.code}\n{minted.out}")
    b.vyn("subnet", "notify", "--from", "bob", "a notice for everyone")

    reveal = []  # the deliberate reveal paths: shown to the elevated user on purpose
    views = [
        ["subnet", "status"], ["subnet", "status", "--nodes"], ["subnet", "status", "lab", "--nodes"],
        ["node", "status"], ["endpoint", "list"], ["whoami"], ["notif", "list"], ["knock", "list", "--for", "bob"],
        ["grant", "list"], ["adapter", "list"], ["serve", "list"], ["shell", "list"], ["spool-audit"],
        ["endpoint", "role", "bob"], ["endpoint", "description", "show", "bob"], ["subnet"], ["knock", "list"],
    ]
    outputs = []
    for n in (a, b, c):
        for v in views:
            for argv in (v, ["--json"] + v):
                res = n.vyn(*argv, timeout=60)
                outputs.append((f"{n.name}: vyn {' '.join(argv)} (exit {res.code})", res.out + res.err))
        outputs.append((f"{n.name}: bob's listener", n.read(pb.path) if n is b else ""))
    t_end = time.time()

    secrets = {}
    for n in (a, b, c):
        for what, raw in secrets_at_rest(n).items():
            secrets[f"{n.name} {what}"] = raw
    for n in (a,):
        for what, sec in (("admin", getattr(n, "admin_secret", None)), ("member", getattr(n, "member_secret", None))):
            if sec:
                import base64
                secrets[f"{n.name} {what} seed as shown"] = base64.b32decode(sec + "=" * (-len(sec) % 8))
    road.check(any("node key" in k for k in secrets) and len(secrets) >= 5, f"too few secrets found: {list(secrets)}")
    road.log("secrets: " + "; ".join(sorted(secrets)))
    needles = {}
    for what, raw in secrets.items():
        for f in forms(raw):
            needles[f] = what
    # The invite as handed out: shown once by new-code, and nowhere after.
    for invite in re.findall(r"vynkc_[A-Z2-7]+", minted.out):
        needles[invite] = "invite code"
        needles[invite.removeprefix("vynkc_")] = "invite code"
    road.check(minted.code == 0 and any(v == "invite code" for v in needles.values()),
               f"new-code minted no invite to scan for: {minted!r}")
    # The codes of every seed over the run: a six-digit word anywhere is a leak.
    codes = {}
    for what, raw in secrets.items():
        if len(raw) == 20:
            import base64
            b32 = base64.b32encode(raw).decode()
            for t in range(int(t_start) - 300, int(t_end) + 60, 30):
                codes[totp(b32, t)] = what

    # Logs wherever they are, and every file readable by others.
    files = []
    for n in (a, b, c):
        for root, _, names in os.walk(n.root):
            for f in names:
                path = os.path.join(root, f)
                if ".seed.git" in path or os.path.islink(path):
                    continue
                mode = os.stat(path).st_mode
                if f.endswith(".log") or "/logs/" in path or mode & 0o004:
                    files.append((f"{os.path.relpath(path, road.dir)} ({oct(mode & 0o777)})", n.read(path)))
    road.figure(f"secret scan: {len(secrets)} secrets in {len(needles)} forms and {len(codes)} codes, "
                f"over {len(outputs)} view outputs and {len(files)} logs or files readable by others")
    leaks = []
    for where, text in outputs + files:
        for needle, what in needles.items():
            if needle in text:
                leaks.append(f"{where} holds the {what} ({needle[:6]}…)")
        for word in set(re.findall(r"(?<![0-9A-Za-z])[0-9]{6}(?![0-9A-Za-z])", text)):
            if word in codes:
                leaks.append(f"{where} holds a code of the {codes[word]} ({word[:2]}…)")
    road.check(not leaks, "secrets leaked:\n" + "\n".join(sorted(set(leaks))))
    for n in (a, b, c):
        for root, _, names in os.walk(os.path.join(n.home, "identity")):
            for f in names:
                mode = os.stat(os.path.join(root, f)).st_mode & 0o777
                road.check(mode & 0o077 == 0, f"{n.name} {f} is {oct(mode)}")


def release_key():
    """A signing key of the road's own (never a built-in one): the key and its public hex."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
    key = Ed25519PrivateKey.generate()
    return key, key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def private_file(path, data):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def stage_release(node, key, version, artifact, key_id="road-key"):
    """A signed single release in the node's release cache, as `vyn update fetch` leaves one."""
    import hashlib
    metadata = json.dumps({"version": version, "channel": "stable", "expires_at_ms": 4_000_000_000_000,
                           "key_id": key_id, "artifact_sha256": hashlib.sha256(artifact).hexdigest(),
                           "brain_ipc_version": 1, "broker_resource_abi": 1, "product_version": "0.71.0"})
    releases = os.path.join(node.home, "releases")
    private_file(os.path.join(releases, "artifact.bin"), artifact)
    wrapper = {"metadata_json": metadata, "signature_hex": key.sign(metadata.encode()).hex()}
    private_file(os.path.join(releases, "release.json"), json.dumps(wrapper, indent=2).encode())


def brain_log(node):
    return node.read(os.path.join(node.home, "logs", "daemon.stderr.log"))


@road
def road_release(road):
    a, b = paired(road, 2)
    key, public = release_key()
    private_file(os.path.join(b.home, "identity", "release-keys.json"),
                 json.dumps({"keys": {"road-key": public}}).encode())
    # B asks its peers every 2 s from its next start on.
    private_file(os.path.join(b.home, "daemon.json"),
                 b'{"relay": "disabled", "update_check_period_ms": 2000}\n')
    b.stop()
    b.start()
    artifact = os.urandom(150_000)  # three pieces
    stage_release(a, key, 7, artifact)
    t = now()
    line = f"UPDATE_STAGED:7:BrainOnly (from {a.id})"
    wait_for("B stages A's release", lambda: line in brain_log(b), 90, 0.3)
    road.figure(f"release passed from A to B by B's update pass: {now() - t:.1f} s")
    with open(os.path.join(b.home, "releases", "artifact.bin"), "rb") as f:
        road.check(f.read() == artifact, "B staged other bytes than A's artifact")
    road.check(os.stat(os.path.join(b.home, "releases", "artifact.bin")).st_mode & 0o077 == 0,
               "B's staged artifact is open to others")
    wait_for("the update staged notice on B",
             lambda: "An vyn-core update v0.71.0 is available." in b.ok("--json", "notif", "list").out, 30, 0.5)
    staged = json.loads(b.read(os.path.join(b.home, "releases", "last-outcome.json")) or "{}")
    road.check(staged == {"outcome": "staged"}, f"B's last outcome is not the stage: {staged}")

    # A newer release whose signature does not check out (another key under
    # the trusted id): B refuses it and keeps what it had.
    forger, _ = release_key()
    stage_release(a, forger, 8, os.urandom(1000))
    wait_for("B rejects the forged release", lambda: f"UPDATE_REJECTED:{a.id}:" in brain_log(b), 60, 0.3)
    rejected = [x for x in brain_log(b).splitlines() if "UPDATE_REJECTED:" in x][0]
    road.check("signature" in rejected, f"the rejection: {rejected}")
    with open(os.path.join(b.home, "releases", "artifact.bin"), "rb") as f:
        road.check(f.read() == artifact, "the forged release replaced B's stage")
    road.check(not os.path.exists(os.path.join(b.home, "releases", "applied-state.json")),
               "B applied a release on its own")
    scratch = os.path.join(b.home, "scratch", "pump")
    left = [f for f in os.listdir(scratch) if f.endswith(".artifact")] if os.path.isdir(scratch) else []
    road.check(not left, f"artifact files left in B's scratch: {left}")
