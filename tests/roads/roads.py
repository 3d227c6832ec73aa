#!/usr/bin/env python3
"""The user's roads, whole, on real network stacks.

    roads.py --vyn PATH --out DIR ROAD     runs one road (ctest runs each as a test);
                                           --sanitized: PATH is a sanitized build, held
                                           to loose recovery bounds
    roads.py --list                        names the roads
    roads.py --sweep                       removes what dead runs left behind

Each road makes its own test hosts (network namespaces on a bridge of their
own), one home per node, runs the built `vyn` in each, and removes every
namespace and process whatever happens. Figures go to stdout and to
DIR/figures.txt. Exit 77 (skipped) when not root: namespaces need it.

The roads live beside this runner in a file per area, each road a function
`road_<name>` marked `@road`:

    roads_pairing.py      pairing ceremonies, messages, a pinned node, knocks, notices
    roads_membership.py   leave and revoke, a machine set up again, names held by
                          nodes killed or stopped, a silent peer, subnet status
    roads_faults.py       a daemon or brain killed, partitions, loss, delay, an
                          address change, the cost of a send
    roads_sessions.py     hosted sessions: `vyn rc`, many sessions at the open-file
                          limit, long messages, the person's line, a flooding program
    roads_nat.py          homes behind NATs: the relay, NAT faults, flushed mappings
    roads_joins.py        joins across NATs, after the relay restarts or faults, in a row
    roads_lookup.py       the address lookup: its bootstrap node late or banning, rosters
                          of members never online
    roads_security.py     a QUIC version not spoken, secrets at rest, signed self-update

and the harness under them: roadlib.py (a road's nodes), roadnet.py (its
namespaces), roadsteps.py (the steps roads share), roadwan.py (homes across
networks, the lookup node and the relay), and the helper programs
lookup_node.py, relay_node.py and sniff.py.
"""

import argparse
import importlib
import os
import signal
import sys

# No bytecode beside the sources: CI's clone stays as it was checked out.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import roadlib  # noqa: E402
import roadnet  # noqa: E402
from roadsteps import ROADS  # noqa: E402

# Each area's roads join ROADS as its file is read: --list names them in this order.
AREAS = ("roads_pairing", "roads_membership", "roads_faults", "roads_sessions",
         "roads_nat", "roads_joins", "roads_lookup", "roads_security")
for area in AREAS:
    importlib.import_module(area)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vyn")
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--sweep", action="store_true")
    ap.add_argument("--sanitized", action="store_true")
    ap.add_argument("road", nargs="?")
    args = ap.parse_args()
    if args.list:
        print("\n".join(ROADS))
        return 0
    if os.geteuid() != 0:
        print("roads: network namespaces need root (CI runs as root): skipped")
        return 77
    if args.sweep:
        roadnet.sweep()
        if args.out:
            os.makedirs(args.out, exist_ok=True)
            open(os.path.join(args.out, "figures.txt"), "w").close()
        return 0
    roadlib.VYN = os.path.abspath(args.vyn)
    roadlib.OUT = os.path.abspath(args.out)
    roadlib.SANITIZED = args.sanitized
    os.makedirs(roadlib.OUT, exist_ok=True)

    # A signal ends the road through its clean-up, like any failure.
    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    return roadlib.run(ROADS[args.road])


if __name__ == "__main__":
    sys.exit(main())
