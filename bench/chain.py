#!/usr/bin/env python3
"""The card read through the real chain (the eID middleware's module, pcscd, vpcd, the emulated
card): APDUs and bytes the card answered per read, counted in the card's own log, and the wall time
per read, for the service's read (values of kept labels only) against every object's value (the
read before it asked the label first). The emulator is faster than a card, but the counts are exact.
  bench/chain.py CHAIN_READ_BINARY [--reads N]
Skipped, saying why, without the real-middleware folder (see tests/chain/chain_test.py)."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "chain"))
import chain_test  # noqa: E402  the chain's set-up, shared with the tests

GOALS = {"apdus": 0.6, "bytes": 0.5}  # kept / every, at most


def answered_bytes(line):
    """Data bytes of one logged answer: "APDU <command> -> <answer hex>" or "-> N bytes <status>"."""
    answer = line.split(" -> ", 1)[1].strip()
    if answer.endswith(")"):  # the card pulled out: no answer
        return 0
    if " bytes " in answer:
        return int(answer.split()[0])
    return max(len(answer) // 2 - 2, 0)


def card_traffic(log, since):
    """APDUs and answered data bytes logged after offset since; and the new offset."""
    with open(log) as f:
        f.seek(since)
        lines = [l for l in f.read().splitlines() if " APDU " in l]
        end = f.tell()
    return len(lines), sum(answered_bytes(l) for l in lines), end


def measure(chain, program, mode, reads):
    reader = subprocess.Popen([program, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYKCS11LIB=chain.module))
    samples = []
    try:
        offset = os.path.getsize(chain.card_log)
        for _ in range(reads + 1):  # the first read loads and initialises the module: not counted
            reader.stdin.write("\n")
            reader.stdin.flush()
            outcome, objects, wall_us = reader.stdout.readline().split()
            if outcome != "ok":
                raise SystemExit("a %s read through the chain failed" % mode)
            apdus, answered, offset = card_traffic(chain.card_log, offset)
            samples.append((apdus, answered, int(wall_us) / 1000.0))
    finally:
        reader.stdin.close()
        reader.wait(timeout=60)
    return samples[1:]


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
                       for mode in ("every", "kept")}
        finally:
            chain.stop_all()

    medians = {mode: [statistics.median(s[i] for s in samples) for i in range(3)] for mode, samples in results.items()}
    print("Chain read: real middleware, pcscd, vpcd, emulated card (median of %d reads)" % arguments.reads)
    print(f"  {'':32}{'every value':>12}{'kept only':>12}{'ratio':>8}  goal")
    for i, (key, label, form) in enumerate((("apdus", "APDUs per read", "{:.0f}"),
                                            ("bytes", "bytes read from the card", "{:.0f}"),
                                            ("wall", "wall time per read, ms", "{:.0f}"))):
        before, after = medians["every"][i], medians["kept"][i]
        ratio = after / before if before else 0
        goal = ""
        if key in GOALS:
            goal = f"<= {GOALS[key]} {'met' if ratio <= GOALS[key] else 'MISSED'}"
        print(f"  {label:32}{form.format(before):>12}{form.format(after):>12}{ratio:>8.2f}  {goal}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
