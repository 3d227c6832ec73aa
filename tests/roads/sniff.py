#!/usr/bin/env python3
"""Keeps every UDP payload that crosses the run's bridge, for a road to search.

    sniff.py OUT                   run inside the hub's namespace (every link's
                                   port is there); prints READY

Each datagram is kept in OUT as its length and payload, and in OUT.flows, in
the same order, as its source and destination IPv4 addresses (4 bytes each).
A datagram crossing the bridge passes two of its ports, the one it comes in
by and the one it leaves by: only its arrival is kept, so each is kept once.
"""

import socket
import struct
import sys

out = sys.argv[1]
PACKET_OUTGOING = 4  # the frame leaves the namespace by this port (linux/if_packet.h)

s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
print("READY", flush=True)
with open(out, "ab", buffering=0) as f, open(out + ".flows", "ab", buffering=0) as flows:
    while True:
        frame, (_, _, pkttype, _, _) = s.recvfrom(65535)
        if pkttype == PACKET_OUTGOING:
            continue
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ihl = (frame[14] & 0x0F) * 4
        if frame[23] != 17:  # UDP
            continue
        payload = frame[14 + ihl + 8:]
        f.write(struct.pack(">I", len(payload)) + payload)
        flows.write(frame[14 + 12:14 + 20])
