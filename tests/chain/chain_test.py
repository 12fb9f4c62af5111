#!/usr/bin/env python3
"""The service read through the real chain: the eID middleware's PKCS#11 module, pcscd, vpcd's
virtual reader and the emulated card (beid_card.py), all from the real-middleware folder.

Usage: chain_test.py QUILLANE_BINARY [CASE...] (every case by default). The folder is
$QUILLANE_REAL_MIDDLEWARE, else ../shared/real-middleware beside the repository. Without it the tests
are skipped (exit 77), unless QUILLANE_CHAIN_REQUIRED=1. The program runs itself again in a network and mount namespace of its own
(loopback only; a private /run/pcscd), so its pcscd meets no other on the machine.
"""

import base64
import json
import os
import signal
import socket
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

    def read(self, path="/readeid", origin=None):
        """The document a read route answers (a read through the chain takes seconds)."""
        return json.loads(self.answer(path, origin))

    def answer(self, path, origin=None):
        """The answer's text, sent with an Origin field when one is given, as a page's call is."""
        request = urllib.request.Request("http://127.0.0.1:4001" + path, headers={"Origin": origin} if origin else {})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return answer.read().decode("utf-8")

    def reader_child_memory(self):
        """The reader child's peak address space and peak resident memory, in KiB, from /proc; its
        address space bound is checked on the way."""
        children = [pid for pid in os.listdir("/proc") if pid.isdigit() and status_field(pid, "PPid") == str(self.service.pid)
                    and status_field(pid, "Name") == "quillane-reader"]
        assert len(children) == 1, "reader children: %s" % children
        with open("/proc/%s/limits" % children[0]) as limits:
            bound = [line.split()[3:5] for line in limits if line.startswith("Max address space")]
        assert bound == [[str(MEMORY_BOUND), str(MEMORY_BOUND)]], bound
        return tuple(int(status_field(children[0], name).split()[0]) for name in ("VmPeak", "VmHWM"))

    def card_log_offset(self):
        return os.path.getsize(self.card_log) if os.path.exists(self.card_log) else 0

    def traffic_since(self, offset):
        """What the card answered since offset of its log (CardTraffic), and the log's new offset."""
        with open(self.card_log) as f:
            f.seek(offset)
            lines = [l for l in f.read().splitlines() if " APDU " in l]
            return CardTraffic(lines), f.tell()

    def stop_all(self):
        for process in (self.service, self.card, self.pcscd):
            stop(process)


def status_field(pid, name):
    """A field of /proc/<pid>/status as written there; None when the process or the field is gone."""
    try:
        with open("/proc/%s/status" % pid) as status:
            for line in status:
                if line.startswith(name + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def stop(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


# ---------------------------------------------------------------- what the card answered

def answered_bytes(line):
    """Data bytes of one logged answer: "APDU <command> -> <answer hex>" or "-> N bytes <status>"."""
    answer = line.split(" -> ", 1)[1].strip()
    if answer.endswith(")"):  # the card pulled out: no answer
        return 0
    if " bytes " in answer:
        return int(answer.split()[0])
    return max(len(answer) // 2 - 2, 0)


CARD_FILES = {"4031": "identity", "4032": "identity signature", "4033": "address", "4034": "address signature",
              "4035": "photo", "4040": "basic public key", "5031": "ODF", "5032": "TokenInfo", "5034": "AODF",
              "5035": "private key list (PrKDF)", "5037": "certificate list (CDF)",
              "5038": "authentication certificate", "5039": "signature certificate", "503a": "CA certificate",
              "503b": "root certificate", "503c": "national register certificate"}
DEDICATED_FILES = {"3f00", "df00", "df01"}


class CardTraffic:
    """The APDUs of one stretch of the card's log: their count, the data bytes answered, and per
    file (or the card data, the applet's selection, the card's signature) the APDUs, bytes and how
    many times the same bytes were answered: a file read twice shows 2."""

    def __init__(self, lines):
        self.apdus = len(lines)
        self.bytes = sum(answered_bytes(l) for l in lines)
        self.parts = {}  # name -> [apdus, bytes, {place: data answers}], in the order first met
        self.pulled_out_in = None  # the part the card was pulled out in (--remove-at)
        current, on_the_way = None, 0
        for line in lines:
            command, answer = line.split(" APDU ", 1)[1].split(" -> ", 1)
            answer = answer.strip()
            if command.startswith("00a402"):  # SELECT by file identifier, one step of a path
                fid = command[-4:]
                if answer != "9000" or fid in DEDICATED_FILES:
                    on_the_way += 1  # counted with the file the path leads to
                    continue
                current = fid
                name, place = "%s %s" % (fid.upper(), CARD_FILES.get(fid, "")), None
            elif command[2:4] == "b0":  # READ BINARY of the selected file, at offset P1P2
                name, place = "%s %s" % (current.upper(), CARD_FILES.get(current, "")), command[4:8]
            elif command.startswith("80e4"):
                name, place = "card data (GET CARD DATA)", command[4:8]
            elif command.startswith("00a404"):
                name, place = "applet selected", None
            elif command.startswith("0088"):
                name, place = "card signature (INTERNAL AUTHENTICATE)", "sign"
            else:
                name, place = "other " + command[:4], None
            if answer == "(card pulled out)":
                self.pulled_out_in = name.strip()
            part = self.parts.setdefault(name.strip(), [0, 0, {}])
            part[0] += 1 + on_the_way
            on_the_way = 0
            data = answered_bytes(line)
            part[1] += data
            if place is not None and data > 0:
                part[2][place] = part[2].get(place, 0) + 1
        if on_the_way:
            self.parts.setdefault("selects that led nowhere", [0, 0, {}])[0] += on_the_way

    def times_read(self, name):
        return max(self.parts[name][2].values(), default=0)

    def read_again(self):
        """The parts whose bytes the card answered more than once."""
        return [name for name in self.parts if self.times_read(name) > 1]

    def __str__(self):
        return "%d APDUs, %d bytes" % (self.apdus, self.bytes)

    def table(self):
        """One line per part: APDUs, bytes, and how many times read when more than once."""
        def again(name):
            return "  (read %d times)" % self.times_read(name) if self.times_read(name) > 1 else ""
        return "\n".join("    %-44s %3d APDUs %6d bytes%s" % (name, apdus, data, again(name))
                         for name, (apdus, data, _) in self.parts.items())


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
    return reader_child_fits(chain)


# The reader child's bound leaves the middleware, pcsclite and their threads wide room: its peak
# address space stays under half of it (above which a failure for want of memory is the bound's).
MEMORY_BOUND = 1 << 30


def reader_child_fits(chain):
    peak, resident = chain.reader_child_memory()
    assert peak * 1024 < MEMORY_BOUND // 2, "the reader child's address space peaked at %d KiB" % peak
    return "reader child: VmPeak %d KiB, VmHWM %d KiB" % (peak, resident)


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
    return reader_child_fits(chain)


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


# What one /readeid costs the card through this middleware, measured, the first read of a process and
# every later one alike: the card data (GET CARD DATA, 59 bytes, after the applet's selection), the
# photo 4035 (2,679), the address 4033 (117) and the identity 4031 (283), each read by the first
# search for one of its labels, and the certificate list 5037 (179), read by the first certificate
# search; with the selects on the way, 32 APDUs and 3,317 bytes. Reading anything again adds at least
# one APDU and 28 bytes (the card data's smaller half), so the bounds leave no room for it.
READ_APDUS, READ_BYTES = 32, 3317


def read_costs_each_file_once(chain, expected):
    chain_up(chain)
    told = []
    for which in ("first", "second", "third"):
        offset = chain.card_log_offset()
        expect_card(chain.read(), expected)
        traffic, _ = chain.traffic_since(offset)
        assert not traffic.read_again(), "%s read: read again: %s\n%s" % (which, traffic.read_again(), traffic.table())
        assert traffic.apdus <= READ_APDUS and traffic.bytes <= READ_BYTES, \
            "%s read: %s, over %d APDUs, %d bytes\n%s" % (which, traffic, READ_APDUS, READ_BYTES, traffic.table())
        told.append("%s read %s" % (which, traffic))
    return "; ".join(told) + "\n" + traffic.table()


# What a proof read costs, measured, the first of a process and later ones alike: 56 APDUs, 4,319
# bytes at most (the emulated card signs its identity and address files afresh at each start, and an
# ECDSA P-384 signature is 102 to 104 bytes of DER: the bound takes 104 for both). That is the files
# it returns, each once, the card data, the certificate list that the key search reads and the card's
# signature, and one file more: a search for DATA_FILE (a label this middleware maps to no one file)
# reads every file a data search can, TokenInfo 5032 among them (6 APDUs, 61 bytes). The proof's
# files are searched first, so that the kept labels' searches read nothing again. Bounded at the
# measure: the smallest file read (4034, 3 APDUs, 104 bytes) or the card data again (1 APDU, 28
# bytes) goes over.
PROOF_APDUS, PROOF_BYTES = 56, 4319
PROOF_ORIGIN = "https://portal.example.be"
VERIFIER = os.path.join(REPOSITORY, "tests", "proof", "verify-answer.mjs")


def verify_proof(chain, answer, nonce):
    """verifyProof's verdict (clients/js/verify-proof.js) on the answer, with the card's throwaway root
    as the only trust anchor."""
    path = os.path.join(chain.work, "answer.json")
    with open(path, "w") as f:
        f.write(answer)
    verdict = subprocess.run(["node", VERIFIER, path, PROOF_ORIGIN, nonce, os.path.join(chain.certs, "root.pem")],
                             capture_output=True, text=True, timeout=60)
    assert verdict.returncode == 0, verdict.stderr
    return json.loads(verdict.stdout)


def signed_fields(expected):
    """What the signed identity and address files give: every field but the card data's and the
    photo (which verify-answer.mjs leaves out of its verdict)."""
    return {k: v for k, v in expected.items() if not k.startswith("carddata_") and k != "PHOTO_FILE"}


def proof_reads(card_options, verdicts):
    """A case: the card started with card_options, then one proof read per verdict, in turn: "failed"
    for a failure document, "proven" for a proof that verifies with the card's presence proven, or
    the reason verifyProof refuses it with. A card out of its reader is put back before the next read."""

    def case(chain, expected):
        chain_up(chain, *card_options)
        told = []
        for verdict in verdicts:
            if chain.reader_state() != "card":
                chain.insert_card()
            nonce = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
            offset = chain.card_log_offset()
            answer = chain.answer("/readeid/proof?nonce=" + nonce, PROOF_ORIGIN)
            traffic, _ = chain.traffic_since(offset)
            document = json.loads(answer)
            if verdict == "failed":
                assert traffic.pulled_out_in is not None, "the card was not pulled out during the read"
                assert document["success"] is False, "the read went through: %s" % traffic
                assert set(document) == {"eidreader_version", "success", "message"}, document
                told.append("failed, pulled out in %s (%s): %s" % (traffic.pulled_out_in, traffic, document["message"]))
                wait_for("the reader shows the card out", lambda: chain.reader_state() == "empty")
                continue
            assert set(document["proof"]) == {"version", "origin", "nonce", "identity", "identitySignature", "address",
                                              "addressSignature", "photo", "nationalRegisterCertificate",
                                              "basicPublicKey", "cardSignature"}, sorted(document["proof"])
            assert document["proof"]["origin"] == PROOF_ORIGIN and document["proof"]["nonce"] == nonce
            assert document["proof"]["photo"] == expected["PHOTO_FILE"]
            expect_card({k: v for k, v in document.items() if k != "proof"}, expected)
            assert traffic.apdus <= PROOF_APDUS and traffic.bytes <= PROOF_BYTES, \
                "%s, over %d APDUs, %d bytes\n%s" % (traffic, PROOF_APDUS, PROOF_BYTES, traffic.table())
            checked = verify_proof(chain, answer, nonce)
            if verdict == "proven":
                assert checked.get("ok") is True, checked
                assert checked["cardPresence"] == "proven", checked
                assert checked["holder"] == signed_fields(expected), \
                    sorted(set(checked["holder"].items()) ^ set(signed_fields(expected).items()))[:6]
            else:
                assert checked.get("ok") is False and checked.get("reason") == verdict, checked
            told.append("%s (%s)" % (verdict, traffic))
        return "; ".join(told) + ("\n" + traffic.table() if verdicts[-1] != "failed" else "")

    return case


# Each proof case: the emulated card's options and what each proof read in turn must give.
PROOF_CASES = [
    ("proof_verifies", [], ["proven", "proven"]),
    ("proof_of_a_forged_card_key", ["--card-key-forged"], ["card-signature-invalid"]),
    # 4032 (the identity's signature) is read by the proof alone.
    ("proof_card_pulled_mid_read", ["--remove-at", "4032:0"], ["failed", "proven"]),
]


def named(name, case):
    case.__name__ = name
    return case


class EventStream:
    """GET /events over HTTP/1.0 (the body ends with the connection, no chunks), split into events."""

    def __init__(self):
        self.socket = socket.create_connection(("127.0.0.1", 4001), timeout=30)
        self.socket.sendall(b"GET /events HTTP/1.0\r\nHost: localhost:4001\r\n\r\n")
        self.buffer = b""
        header = self._until(b"\r\n\r\n")
        assert header.startswith(b"HTTP/1.0 200 "), header[:40]

    def _until(self, separator):
        while separator not in self.buffer:
            received = self.socket.recv(4096)
            if not received:
                raise AssertionError("the stream ended")
            self.buffer += received
        taken, self.buffer = self.buffer.split(separator, 1)
        return taken

    def next(self):
        """The next event as (name, data); comments and the retry field are passed over."""
        while True:
            fields = dict(line.split(": ", 1) for line in self._until(b"\n\n").decode().split("\n")
                          if not line.startswith(":"))
            if "event" in fields:
                return fields["event"], json.loads(fields["data"])

    def close(self):
        self.socket.close()


def events_follow_the_card(chain, expected):
    chain_up(chain)
    stream = EventStream()
    try:
        name, snapshot = stream.next()
        assert name == "snapshot", name
        with_card = [reader["slot"] for reader in snapshot["readers"] if reader["card"]]
        assert len(with_card) == 1, snapshot
        started = time.monotonic()
        chain.remove_card()
        assert stream.next() == ("card-removed", {"slot": with_card[0], "card": False})
        removed_after = time.monotonic() - started
        chain.insert_card()
        assert stream.next() == ("card-inserted", {"slot": with_card[0], "card": True})
        expect_card(chain.read(), expected)
    finally:
        stream.close()
    return "readers %s; removal seen %.1f s after the signal" % (snapshot["readers"], removed_after)


def diagnostics(chain):
    """GET /diagnostics, parsed."""
    return json.loads(chain.answer("/diagnostics"))


def diagnose(chain):
    """quillane --diagnose beside the running service: its text."""
    environment = dict(os.environ, PYKCS11LIB=chain.module)
    done = subprocess.run([chain.service_binary, "--diagnose"], cwd=chain.work, env=environment,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def holder_values(expected):
    """The holder's values that would identify them in a report: the card's fields of four characters or
    more, and the chip number as a token serial number writes it (upper-case hexadecimal)."""
    values = [v for v in expected.values() if isinstance(v, str) and len(v) >= 4 and v.isprintable()]
    return values + [expected["chip_number"].upper()]


def expect_no_holder_value(text, expected):
    found = [v[:20] for v in holder_values(expected) if v in text]
    assert not found, "holder values in the report: %s" % found


def diagnostics_name_the_chain(chain, expected):
    chain_up(chain)
    expect_card(chain.read(), expected)
    report = diagnostics(chain)
    module, readers = report["module"], report["readers"]
    assert module["path"] == chain.module and module["pathFrom"] == "PYKCS11LIB" and module["fileExists"], module
    assert module["answered"] and module["loads"], module
    assert module["initializeResult"] in ("CKR_OK", "CKR_CRYPTOKI_ALREADY_INITIALIZED"), module
    library = module["library"]
    assert library["manufacturer"] == REAL_MANUFACTURER and library["description"] == REAL_DESCRIPTION, library
    assert library["libraryVersion"] == REAL_LIBRARY_VERSION, library
    with_card = [r for r in readers if r["tokenPresent"]]
    assert len(with_card) == 1 and with_card[0]["description"].startswith("Virtual PCD"), readers
    assert with_card[0]["token"] is not None and with_card[0]["token"]["model"], with_card[0]
    assert report["pcsc"] == {"socket": "/run/pcscd/pcscd.comm", "answers": True, "failure": None}, report["pcsc"]
    assert report["reads"]["succeeded"] == 1, report["reads"]
    text = diagnose(chain)
    assert "  running: true\n" in text and "    description: %s\n" % REAL_DESCRIPTION in text, text
    assert "    tokenPresent: true\n" in text and "  answers: true\n" in text, text
    for told in (json.dumps(report, ensure_ascii=False), text):
        expect_no_holder_value(told, expected)
    if os.environ.get("QUILLANE_CHAIN_REPORT"):
        with open(os.environ["QUILLANE_CHAIN_REPORT"], "w") as f:
            f.write(text)
    return "%s %s; reader %s, card present" % (library["description"], library["libraryVersion"],
                                                with_card[0]["description"])


def diagnostics_with_pcscd_stopped(chain, expected):
    chain_up(chain)
    chain.stop_pcscd()
    report = diagnostics(chain)
    assert report["pcsc"]["answers"] is False and report["pcsc"]["failure"], report["pcsc"]
    assert report["module"]["answered"] and report["module"]["loads"], report["module"]
    assert not any(r["tokenPresent"] for r in report["readers"] or []), report["readers"]
    text = diagnose(chain)
    assert "pcsc:\n  socket: /run/pcscd/pcscd.comm\n  answers: false\n" in text, text
    expect_no_holder_value(json.dumps(report, ensure_ascii=False) + text, expected)
    return "pcsc: %s" % report["pcsc"]["failure"]


# What the real middleware's C_GetInfo says of itself.
REAL_MANUFACTURER = "Belgium Government"
REAL_DESCRIPTION = "Belgium eID PKCS#11 interface v2"
REAL_LIBRARY_VERSION = "5.1"


CASES = [card_present, reader_without_card, no_reader, pcscd_not_running, pcscd_started_after_service,
         card_pulled_mid_read, two_reads_at_once, read_right_after_card_put_back, pcscd_restarted_under_service,
         events_follow_the_card, read_costs_each_file_once, diagnostics_name_the_chain, diagnostics_with_pcscd_stopped,
         *(named(name, proof_reads(options, verdicts)) for name, options, verdicts in PROOF_CASES)]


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
    for tool in ("pcscd", "opensc-tool", "unshare", "ip", "node"):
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
