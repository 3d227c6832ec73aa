#!/usr/bin/env python3
"""A bootstrap node of the wide-area lookup table for the roads' public host:
a bare libtorrent DHT node on a fixed port, joined to nothing else.

    lookup_node.py PORT            prints READY once it listens
"""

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
})
print("READY", flush=True)
while True:
    time.sleep(3600)
