#!/usr/bin/env python3
"""The service read through the real chain: the eID middleware's PKCS#11 module, pcscd, vpcd's
virtual reader and the emulated card (beid_card.py), all from the real-middleware folder.

Usage: chain_test.py QUILLANE_BINARY [CASE...] (every case by default). The folder is
$QUILLANE_REAL_MIDDLEWARE, else ../shared/real-middleware beside the repository. Without it the tests
are skipped (exit 77), unless QUILLANE_CHAIN_REQUIRED=1. The program runs itself again in a network and mount namespace of its own
(loopback only; a private /run/pcscd), so its pcscd meets no other on the machine.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SKIPPED = 77
NO_CARD = "Could not find any reader with a card inserted"
VPCD_PORT = 35963
VPCD_READER = """FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
"""


def middleware_folder():
    """$QUILLANE_REAL_MIDDLEWARE, else ../shared/real-middleware beside the clone (for a worktree,
    beside the clone it belongs to)."""
    if os.environ.get("QUILLANE_REAL_MIDDLEWARE"):
        return os.environ["QUILLANE_REAL_MIDDLEWARE"]
    tops = [REPOSITORY]
    common = subprocess.run(["git", "-C", REPOSITORY, "rev-parse", "--path-format=absolute", "--git-common-dir"],
                            capture_output=True, text=True)
    if common.returncode == 0:
        tops.append(os.path.dirname(common.stdout.strip()))
    candidates = [os.path.join(top, "..", "shared", "real-middleware") for top in tops]
    return next((c for c in candidates if os.path.isdir(c)), candidates[0])


def wait_for(what, condition, limit=20.0):
    """Polls condition until it holds; fails the case when limit seconds pass first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("still not the case after %.0f s: %s" % (limit, what))


class Chain:
    """pcscd, the card and the service of one case; each stopped by its own process id."""

    def __init__(self, folder, module, certs, service, work):
        self.folder, self.module, self.certs, self.service_binary = folder, module, certs, service
        self.work = work
        self.pcscd = self.card = self.service = None
        self.card_log = os.path.join(work, "card.log")
        self.readers = os.path.join(work, "readers")
        os.makedirs(self.readers, exist_ok=True)

    # -- pcscd and its reader
    def start_pcscd(self, with_reader=True):
        path = os.path.join(self.readers, "vpcd")
        if with_reader:
            with open(path, "w") as f:
                f.write(VPCD_READER)
        elif os.path.exists(path):
            os.remove(path)
        self.pcscd = subprocess.Popen(["pcscd", "-f", "-a", "-c", self.readers],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("pcscd answers", lambda: self.reader_state() is not None)

    def stop_pcscd(self):
        stop(self.pcscd)
        self.pcscd = None

    def reader_state(self):
        """'card', 'empty' or 'none' (no reader) as a PC/SC client sees it; None without pcscd."""
        listed = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True, timeout=20)
        lines = [l.split() for l in listed.stdout.splitlines() if l[:1].isdigit()]
        if listed.returncode != 0 and not lines:
            return "none" if "No smart card readers" in listed.stdout + listed.stderr else None
        if not lines:
            return "none"
        return "card" if lines[0][1] == "Yes" else "empty"

    # -- the card
    def start_card(self, *options):
        self.card = subprocess.Popen([sys.executable, os.path.join(self.folder, "beid_card.py"), "--certs", self.certs,
                                      "--log", self.card_log, "--port", str(VPCD_PORT), *options],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def remove_card(self):
        self.card.send_signal(signal.SIGUSR1)
        wait_for("the reader shows no card", lambda: self.reader_state() == "empty")

    def insert_card(self):
        self.card.send_signal(signal.SIGUSR2)
        wait_for("the reader shows the card", lambda: self.reader_state() == "card")

    # -- the service
    def start_service(self):
        environment = dict(os.environ, PYKCS11LIB=self.module)
        self.service_log = open(os.path.join(self.work, "service.log"), "ab")
        self.service = subprocess.Popen([self.service_binary], cwd=self.work, env=environment,
                                        stdout=subprocess.DEVNULL, stderr=self.service_log)
        wait_for("the service answers /status", lambda: self.status() == 200)

    def status(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:4001/status", timeout=5) as answer:
                return answer.status
        except OSError:
            return None

    def read(self):
        """The document /readeid answers (a read through the chain takes seconds)."""
        with urllib.request.urlopen("http://127.0.0.1:4001/readeid", timeout=120) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def stop_all(self):
        for process in (self.service, self.card, self.pcscd):
            stop(process)


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


# ---------------------------------------------------------------- the cases

def chain_up(chain, *card_options):
    chain.start_pcscd()
    chain.start_card(*card_options)
    if "--removed" not in card_options:
        wait_for("the reader shows the card", lambda: chain.reader_state() == "card")
    chain.start_service()


def card_present(chain, expected):
    chain_up(chain)
    expect_card(chain.read(), expected)


def reader_without_card(chain, expected):
    chain_up(chain, "--removed")
    wait_for("the reader is listed without a card", lambda: chain.reader_state() == "empty")
    expect_no_card(chain.read())


def no_reader(chain, expected):
    chain.start_pcscd(with_reader=False)
    assert chain.reader_state() == "none", chain.reader_state()
    chain.start_service()
    expect_no_card(chain.read())


def pcscd_not_running(chain, expected):
    chain.start_card()
    chain.start_service()
    expect_no_card(chain.read())


def pcscd_started_after_service(chain, expected):
    chain.start_service()
    expect_no_card(chain.read())
    chain.start_pcscd()
    chain.start_card()
    wait_for("the reader shows the card", lambda: chain.reader_state() == "card")
    expect_card(chain.read(), expected)


def card_pulled_mid_read(chain, expected):
    chain_up(chain, "--remove-at", "4035:504")  # in the photo
    document = chain.read()
    assert document["success"] is False, document
    assert set(document) == {"eidreader_version", "success", "message"}, document
    assert chain.status() == 200
    return document["message"]


def two_reads_at_once(chain, expected):
    chain_up(chain)
    documents = [None, None]

    def read_into(i):
        documents[i] = chain.read()
    threads = [threading.Thread(target=read_into, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
    for document in documents:
        expect_card(document, expected)


def read_right_after_card_put_back(chain, expected):
    chain_up(chain)
    expect_card(chain.read(), expected)
    chain.remove_card()
    expect_no_card(chain.read())
    chain.insert_card()
    expect_card(chain.read(), expected)


def pcscd_restarted_under_service(chain, expected):
    chain_up(chain)
    expect_card(chain.read(), expected)
    chain.stop_pcscd()
    chain.start_pcscd()
    wait_for("the reader shows the card again", lambda: chain.reader_state() == "card")
    expect_card(chain.read(), expected)


CASES = [card_present, reader_without_card, no_reader, pcscd_not_running, pcscd_started_after_service,
         card_pulled_mid_read, two_reads_at_once, read_right_after_card_put_back, pcscd_restarted_under_service]


def expect_card(document, expected):
    assert document is not None, "no answer"
    assert document.get("message") != NO_CARD, "no card, with the card in a reader pcscd knows"
    assert document.get("success") is True, document.get("message")
    fields = {k: v for k, v in document.items()
              if k not in ("eidreader_version", "eidreader_country", "success", "message")}
    assert fields == expected, sorted(set(fields.items()) ^ set(expected.items()))[:6]
    assert document["eidreader_country"] == "BE" and document["eidreader_version"] == "1.0.9"


def expect_no_card(document):
    assert document == {"eidreader_version": "1.0.9", "success": False, "message": NO_CARD}, document


# ---------------------------------------------------------------- set-up

def prepare(folder):
    """The module (built once, cached), the card's throwaway certificates and the expected fields."""
    built = subprocess.run([os.path.join(REPOSITORY, "scripts", "build-chain-module"), folder],
                           capture_output=True, text=True, timeout=1800)
    if built.returncode != 0:
        sys.exit("building the middleware's module failed: " + built.stderr)
    cache = built.stdout.strip()
    certs = os.path.join(cache, "certs")
    subprocess.run([os.path.join(folder, "make-certs.sh"), certs], check=True, capture_output=True, timeout=300)
    expected = subprocess.run([sys.executable, os.path.join(folder, "beid_card.py"), "--certs", certs, "--expected"],
                              check=True, capture_output=True, timeout=60).stdout
    return os.path.join(cache, "libbeidpkcs11.so"), certs, json.loads(expected)


def enter_namespace():
    """Runs this program again in a network and mount namespace of its own; returns its exit code."""
    environment = dict(os.environ, QUILLANE_CHAIN_NAMESPACE="1")
    return subprocess.run(["unshare", "--net", "--mount", sys.executable, *sys.argv], env=environment).returncode


def private_run_pcscd():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs("/run/pcscd", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/pcscd"], check=True)


def main():
    service = os.path.abspath(sys.argv[1])
    folder = middleware_folder()
    if not os.path.isfile(os.path.join(folder, "beid_card.py")):
        print("skipped: no real-middleware folder at %s (set QUILLANE_REAL_MIDDLEWARE to where it is)"
              % os.path.abspath(folder))
        return 1 if os.environ.get("QUILLANE_CHAIN_REQUIRED") == "1" else SKIPPED
    for tool in ("pcscd", "opensc-tool", "unshare", "ip"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            sys.exit("%s is missing: scripts/install-deps test installs the chain's packages" % tool)
    if os.environ.get("QUILLANE_CHAIN_NAMESPACE") != "1":
        prepare(folder)  # the build's output once, outside the namespace
        return enter_namespace()

    module, certs, expected = prepare(folder)
    private_run_pcscd()
    only = sys.argv[2:]
    failures = 0
    for case in CASES:
        if only and case.__name__ not in only:
            continue
        with tempfile.TemporaryDirectory(prefix="quillane-chain-") as work:
            chain = Chain(folder, module, certs, service, work)
            started = time.monotonic()
            try:
                told = case(chain, expected)
                assert chain.service is None or chain.service.poll() is None, "the service ended"
                assert chain.service is None or chain.status() == 200, "the service stopped answering"
                print("ok     %-32s %5.1f s  %s" % (case.__name__, time.monotonic() - started, told or ""), flush=True)
            except Exception as failure:  # every case runs; each failure is told
                failures += 1
                print("FAILED %-32s %s: %s" % (case.__name__, type(failure).__name__, failure), flush=True)
                for name in ("service.log", "card.log"):
                    path = os.path.join(work, name)
                    if os.path.exists(path):
                        print("  -- %s (end)\n  " % name + "\n  ".join(open(path, errors="replace").read().splitlines()[-15:]))
            finally:
                chain.stop_all()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
