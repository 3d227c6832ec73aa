#!/usr/bin/env python3
"""The roads' relay: coturn on the public host with one long-term account.

    relay_node.py ADDR PORT USER PASSWORD DIR   prints READY once the server
                                                answers a STUN Binding request

The account goes into an owner-only config file in DIR, never onto the command
line. coturn is this script's child and dies with it, so a road that kills
this process kills the relay.
"""

import ctypes
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import time

addr, port, user, password, where = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
os.makedirs(where, mode=0o700, exist_ok=True)
conf = os.path.join(where, "turn.conf")
fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write(f"listening-ip={addr}\nrelay-ip={addr}\nlistening-port={port}\n"
            f"lt-cred-mech\nuser={user}:{password}\nrealm=vyn.road\n"
            f"userdb={where}/turndb\npidfile={where}/turn.pid\nlog-file={where}/turn.log\n"
            "no-cli\nno-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-multicast-peers\n"
            "no-software-attribute\nsimple-log\n")

libc = ctypes.CDLL("libc.so.6", use_errno=True)


def die_with_parent():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


child = subprocess.Popen(["turnserver", "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
signal.signal(signal.SIGTERM, lambda *_: (child.kill(), sys.exit(0)))

probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.settimeout(0.2)
deadline = time.monotonic() + 25
while time.monotonic() < deadline and child.poll() is None:
    txid = secrets.token_bytes(12)
    probe.sendto(struct.pack(">HHI", 0x0001, 0, 0x2112A442) + txid, (addr, port))
    try:
        data, _ = probe.recvfrom(2048)
    except socket.timeout:
        continue
    if data[8:20] == txid:
        print("READY", flush=True)
        break
sys.exit(child.wait())
