#!/usr/bin/env python3
"""The card read through the real chain (the eID middleware's module, pcscd, vpcd, the emulated
card): APDUs and bytes the card answered per read, counted in the card's own log, and the wall time
per read, for the service's read (one search per kept label), the read before it (one search by class
for data objects and one for certificates, each object's label, the values of kept labels) and the
proof read (GET /readeid/proof's). Each runs in a process of its own; its first read (which loads and
initialises the module) is shown apart, the table has the median of the later ones. The emulator is
slower per APDU than a card, but the counts are exact.
  bench/chain.py CHAIN_READ_BINARY [--reads N]
Skipped, saying why, without the real-middleware folder (see tests/chain/chain_test.py)."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "chain"))
import chain_test  # noqa: E402  the chain's set-up and the card log's reading, shared with the tests

GOALS = {"apdus": 0.43, "bytes": 0.51, "wall": 0.5}  # new / old, at most
MODES = (("old", "old read"), ("new", "new read"), ("proof", "proof read"))


def measure(chain, program, mode, reads):
    """(APDUs, bytes, wall ms) of each read, the first included; and the traffic of the last read."""
    reader = subprocess.Popen([program, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYKCS11LIB=chain.module))
    samples = []
    try:
        offset = chain.card_log_offset()
        for _ in range(reads + 1):
            reader.stdin.write("\n")
            reader.stdin.flush()
            outcome, objects, wall_us = reader.stdout.readline().split()
            if outcome != "ok":
                raise SystemExit("a %s read through the chain failed" % mode)
            traffic, offset = chain.traffic_since(offset)
            samples.append((traffic.apdus, traffic.bytes, int(wall_us) / 1000.0))
    finally:
        reader.stdin.close()
        reader.wait(timeout=60)
    return samples, traffic


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", help="the bench build's chain_read")
    parser.add_argument("--reads", type=int, default=5)
    arguments = parser.parse_args()
    folder = chain_test.middleware_folder()
    if not os.path.isfile(os.path.join(folder, "beid_card.py")):
        print("chain read: skipped, no real-middleware folder at %s" % os.path.abspath(folder))
        return 0
    if os.environ.get("QUILLANE_CHAIN_NAMESPACE") != "1":
        chain_test.prepare(folder)
        return chain_test.enter_namespace()

    module, certs, _ = chain_test.prepare(folder)
    chain_test.private_run_pcscd()
    with tempfile.TemporaryDirectory(prefix="quillane-bench-chain-") as work:
        chain = chain_test.Chain(folder, module, certs, None, work)
        try:
            chain.start_pcscd()
            chain.start_card()
            chain_test.wait_for("the reader shows the card", lambda: chain.reader_state() == "card")
            results = {mode: measure(chain, os.path.abspath(arguments.program), mode, arguments.reads)
                       for mode, _ in MODES}
        finally:
            chain.stop_all()

    later = {mode: [statistics.median(s[i] for s in samples[1:]) for i in range(3)]
             for mode, (samples, _) in results.items()}
    print("Chain read: real middleware, pcscd, vpcd, emulated card (median of %d reads after each process's first)"
          % arguments.reads)
    print(f"  {'':34}{'old read':>10}{'new read':>10}{'new/old':>9}  {'goal':<16}{'proof read':>11}")
    for i, (key, label, form) in enumerate((("apdus", "APDUs per read", "{:.0f}"),
                                            ("bytes", "bytes read from the card per read", "{:.0f}"),
                                            ("wall", "wall time per read, ms", "{:.0f}"))):
        before, after, proof = later["old"][i], later["new"][i], later["proof"][i]
        ratio = after / before if before else 0
        goal = f"<= {GOALS[key]} {'met' if ratio <= GOALS[key] else 'MISSED'}"
        print(f"  {label:34}{form.format(before):>10}{form.format(after):>10}{ratio:>9.3f}  {goal:<16}"
              f"{form.format(proof):>11}")
    print("  first read of each process (APDUs, bytes, ms): " +
          "; ".join("%s %d, %d, %.0f" % (name, *results[mode][0][0]) for mode, name in MODES))
    for mode, name in MODES:
        print("What the card answered in the last %s:" % name)
        print(results[mode][1].table())
    return 0


if __name__ == "__main__":
    sys.exit(main())
