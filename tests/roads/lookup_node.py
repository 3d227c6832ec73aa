#!/usr/bin/env python3
"""A bootstrap node of the wide-area lookup table for the roads' public host:
a bare libtorrent DHT node on a fixed port, joined to nothing else, with
libtorrent's defaults (it stops answering an address that sends it 50
packets within 10 s, for five minutes). Each such ban is printed as it
happens, so a road can tell that no node of its was cut off.

    lookup_node.py PORT            prints READY once it listens, then
                                   "BANNED <line of libtorrent's>" per ban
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
    # The table's own log, where its bans are told; a queue long enough
    # that none is dropped between two reads.
    "alert_mask": lt.alert.category_t.dht_log_notification,
    "alert_queue_size": 100000,
})
print("READY", flush=True)
while True:
    session.wait_for_alert(1000)
    for alert in session.pop_alerts():
        text = alert.message()
        if "BANNING PEER" in text:
            print("BANNED", text, flush=True)
