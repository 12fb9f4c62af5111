#!/usr/bin/env python3
"""Measures the service and the two reference servers, one at a time on 127.0.0.1:4001, and prints
one table. Run through bench/run, which builds everything and gives this a network namespace of its
own. Every server runs on CPU 0 and wrk on CPU 1."""
import argparse
import atexit
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER_CPU = "0"
LOAD_CPU = "1"
PORT = 4001
TICKS = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))


def process_cpu_seconds(pid, user_only=False):
    """utime + stime of the process, of its reaped children (cutime + cstime) and of its live ones;
    utime and cutime only when user_only."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0  # a child that ended meanwhile: counted in its parent's cutime once reaped
    own = sum(int(field) for field in (fields[11:15:2] if user_only else fields[11:15])) / TICKS
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                children += listed.read().split()
        except FileNotFoundError:
            pass
    return own + sum(process_cpu_seconds(int(child), user_only) for child in children)


class Server:
    """A server pinned to SERVER_CPU, its standard error sent to /dev/null or to a file."""

    running = set()  # ended on every way out, failures included

    def __init__(self, argv, env=None, log_path=None):
        self.log = open(log_path or os.devnull, "wb")
        self.process = subprocess.Popen(["taskset", "-c", SERVER_CPU, *argv], stderr=self.log,
                                        stdout=subprocess.DEVNULL, env={**os.environ, **(env or {})})
        Server.running.add(self)
        if not wait_until_answering():
            self.stop()
            raise RuntimeError(f"{argv[0]} did not answer within 10 s")

    def cpu_seconds(self, user_only=False):
        """utime + stime of every thread, live or ended, and of its children (the reader child) the
        same: a read's CPU is spent in the child. utime only when user_only."""
        return process_cpu_seconds(self.process.pid, user_only)

    def memory_kb(self, key):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def open_sockets(self):
        """Sockets the server holds, its listeners included."""
        fd_folder = f"/proc/{self.process.pid}/fd"
        count = 0
        for name in os.listdir(fd_folder):
            try:
                count += os.readlink(os.path.join(fd_folder, name)).startswith("socket:")
            except OSError:
                pass
        return count

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()
        Server.running.discard(self)

    @staticmethod
    def stop_all():
        for server in list(Server.running):
            server.stop()


def answered():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=2) as connection:
            connection.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received = b""
            while not received.endswith(b'{"success":true}\n'):
                chunk = connection.recv(4096)
                if not chunk:
                    return False
                received += chunk
            return True
    except OSError:
        return False


def wait_until_answering():
    deadline = time.monotonic() + 10
    while not answered():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def server_cpu_busy_seconds():
    """Busy time of the servers' CPU so far, whoever used it."""
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith(f"cpu{SERVER_CPU} "):
                user, nice, system, idle, iowait, irq, softirq, steal = map(int, line.split()[1:9])
                return (user + nice + system + irq + softirq + steal) / TICKS
    return 0.0


def load(server, path, connections, seconds, close=False):
    """One wrk run: requests per second, latency percentiles and the server's CPU per request."""
    command = ["taskset", "-c", LOAD_CPU, "wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
               "-s", os.path.join(HERE, "report.lua")]
    if close:
        command += ["-H", "Connection: close"]
    command.append(f"http://127.0.0.1:{PORT}{path}")
    cpu_before, user_before = server.cpu_seconds(), server.cpu_seconds(user_only=True)
    busy_before, began = server_cpu_busy_seconds(), time.monotonic()
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    cpu = server.cpu_seconds() - cpu_before
    user = server.cpu_seconds(user_only=True) - user_before
    # How busy the server's CPU was besides the server (other processes, interrupts, the hypervisor):
    # tells a run on a quiet machine from one that shared its CPU.
    others = max(0.0, server_cpu_busy_seconds() - busy_before - cpu) / (time.monotonic() - began)
    line = next(line for line in output.splitlines() if line.startswith("BENCH "))
    figures = {key: int(value) for key, value in (pair.split("=") for pair in line.split()[1:])}
    requests = max(figures["requests"], 1)
    return {
        "rps": figures["requests"] / (figures["duration_us"] / 1e6),
        "p50": figures["p50_us"],
        "p99": figures["p99_us"],
        "cpu": cpu / requests * 1e6,
        "user": user / requests * 1e6,
        "errors": figures["errors"],
        "others": others,
    }


SCENARIOS = (  # key, path, connections, a new connection per request, standard error to a file
    ("status1", "/status", 1, False, False),
    ("status64", "/status", 64, False, False),
    ("status_close", "/status", 16, True, False),
    ("status_log", "/status", 64, False, True),
)


def startup_times(build, servers, starts, rounds=3):
    """Median time from start to the first answer of each server, its starts spread over rounds."""
    times = {name: [] for name in servers}
    for _ in range(rounds):
        for name, argv in servers.items():
            output = subprocess.run(["taskset", "-c", LOAD_CPU, os.path.join(build, "startup_time"),
                                     str(max(1, starts // rounds)), SERVER_CPU, *argv],
                                    capture_output=True, text=True, check=True).stdout
            times[name] += [float(line) / 1e3 for line in output.split()]
    return {name: statistics.median(values) for name, values in times.items()}


def load_rounds(servers, seconds, rounds, scratch):
    """Every /status scenario on every server, in rounds; in a round the servers of one scenario run
    back to back, so that a change in the machine's load touches them alike. A log file is removed
    after its run, once its lines are counted (sample["log_lines"])."""
    samples = {name: {key: [] for key, *_ in SCENARIOS} for name in servers}
    log_path = os.path.join(scratch, "stderr.log")
    for round_number in range(1, rounds + 1):
        for key, path, connections, close, to_file in SCENARIOS:
            for name, argv in servers.items():
                print(f"round {round_number}/{rounds}: {key} on {name}", file=sys.stderr, flush=True)
                server = Server(argv, log_path=log_path if to_file else None)
                sample = load(server, path, connections, seconds, close)
                server.stop()
                if to_file:
                    with open(log_path, "rb") as log:
                        sample["log_lines"] = log.read().count(b"\n")
                    os.remove(log_path)
                samples[name][key].append(sample)
    return samples


def measure_footprint(argv, seconds, idle_seconds, rest_seconds, scratch):
    """Memory, idle CPU, the log's cost and size of one server."""
    figures = {}
    server = Server(argv)
    time.sleep(1)
    figures["rss_start"] = server.memory_kb("VmRSS")
    load(server, "/status", 64, seconds)
    load_ended = time.monotonic()
    figures["rss_peak"] = server.memory_kb("VmHWM")
    time.sleep(1)  # the connections end
    figures["rss_after"] = server.memory_kb("VmRSS")
    cpu_before = server.cpu_seconds()
    time.sleep(idle_seconds)
    figures["idle_cpu"] = (server.cpu_seconds() - cpu_before) * 1e3
    # The reader child ends after an idle spell of its own (30 s): what the process keeps for good.
    time.sleep(max(0.0, rest_seconds - (time.monotonic() - load_ended)))
    figures["rss_rested"] = server.memory_kb("VmRSS")
    server.stop()

    stripped = os.path.join(scratch, "stripped")
    subprocess.run(["strip", "-o", stripped, argv[0]], check=True)
    figures["size"] = os.path.getsize(stripped) / 1024
    os.remove(stripped)
    return figures


def open_connections(count, first_bytes=b""):
    """count connections to the server, each having sent first_bytes (nothing: idle ones)."""
    connections = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", PORT))
        if first_bytes:
            connection.sendall(first_bytes)
        connections.append(connection)
    return connections


def measure_many_connections(argv, count, env):
    """Threads and memory of a server holding count idle connections, then count stalled ones (half a
    header sent); how long until the stalled ones are all closed by the server."""
    figures = {}
    for kind, first_bytes in (("idle", b""), ("slow", b"GET /status HTTP/1.1\r\nHost: 127")):
        server = Server(argv, env=env)
        time.sleep(0.3)
        listening = server.open_sockets()
        connections = open_connections(count, first_bytes)
        time.sleep(1)
        figures[kind] = {"threads": server.memory_kb("Threads"), "rss": server.memory_kb("VmRSS")}
        if kind == "slow":
            began = time.monotonic()
            while server.open_sockets() > listening and time.monotonic() - began < 60:
                time.sleep(0.2)
            figures[kind]["gone_after"] = time.monotonic() - began if server.open_sockets() <= listening else None
        for connection in connections:
            connection.close()
        server.stop()
    return figures


def parallel_read_wall(argv, module, description, reads=16):
    """Wall time of reads started together on as many connections, each read taking long."""
    server = Server(argv, env={"PYKCS11LIB": module, "QUILLANE_VIRTUAL_CARD": description})
    request = b"GET /readeid HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    connections = open_connections(reads)
    began = time.monotonic()
    for connection in connections:
        connection.sendall(request)
    for connection in connections:
        while connection.recv(65536):
            pass
        connection.close()
    wall = time.monotonic() - began
    server.stop()
    return wall


def measure_reads(build, argv, module, seconds):
    """/readeid on the virtual card, and the same read in process."""
    figures = {}
    server = Server(argv, env={"PYKCS11LIB": module})
    figures["read1"] = load(server, "/readeid", 1, seconds)
    figures["read16"] = load(server, "/readeid", 16, seconds)
    figures["read1new"] = load(server, "/readeid", 1, seconds, close=True)  # each read pays the owner lookup
    server.stop()
    raw = subprocess.run(["taskset", "-c", SERVER_CPU, os.path.join(build, "raw_read"), str(min(seconds, 5))],
                         capture_output=True, text=True, check=True, env={**os.environ, "PYKCS11LIB": module}).stdout
    pairs = dict(pair.split("=") for pair in raw.split())
    figures["raw_wall"] = float(pairs["wall_us"])
    figures["raw_cpu"] = float(pairs["cpu_us"])
    figures["child_start"] = child_start_ms(argv, module)
    # The owner lookup a connection's first request to a card route pays (keep-alive reads pay it
    # once): alone, and beside 5000 other connections.
    for others in (0, 5000):
        lookup = subprocess.run(["taskset", "-c", SERVER_CPU, os.path.join(build, "owner_lookup"), str(min(seconds, 3)),
                                 str(others)], capture_output=True, text=True, check=True).stdout
        pairs = dict(pair.split("=") for pair in lookup.split())
        figures[f"lookup{others}"] = (float(pairs["wall_us"]), float(pairs["cpu_us"]))
    return figures


def child_start_ms(argv, module, starts=15):
    """What a first read after the reader child's idle spell costs over a read of a running child,
    in ms (median): the child's start and its module's loading and C_Initialize."""
    server = Server(argv, env={"PYKCS11LIB": module, "QUILLANE_TEST_READ_LIMITS": "60000,200"})

    def read_ms():
        began = time.monotonic()
        with socket.create_connection(("127.0.0.1", PORT)) as connection:
            connection.sendall(b"GET /readeid HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while connection.recv(65536):
                pass
        return (time.monotonic() - began) * 1e3

    extra = []
    for _ in range(starts):
        time.sleep(0.5)  # past the idle spell: the child has ended
        first = read_ms()
        warm = statistics.median(read_ms() for _ in range(5))
        extra.append(first - warm)
    server.stop()
    return statistics.median(extra)


NAMES = ("epoll", "threads", "quillane")
LOAD_ROWS = (  # figure, label, format
    ("rps", "requests/s", "{:.0f}"),
    ("p50", "p50 latency µs", "{:.0f}"),
    ("p99", "p99 latency µs", "{:.0f}"),
    ("cpu", "CPU µs/request", "{:.1f}"),
    ("user", "  of it in user space", "{:.1f}"),
)
LOAD_TITLES = {
    "status1": "/status, 1 keep-alive connection",
    "status64": "/status, 64 keep-alive connections",
    "status_close": "/status, new connection per request (16 connections)",
    "status_log": "/status, 64 keep-alive connections, standard error to a file",
}
# Goals as ratios to the epoll reference.
GOALS = {("status1", "p50"): ("<=", 1.3), ("status64", "cpu"): ("<=", 1.3), ("status64", "rps"): (">=", 0.7),
         ("status_close", "cpu"): ("<=", 1.2), ("status_log", "cpu"): ("<=", 1.3), ("startup", None): ("<=", 1.5)}
FOOTPRINT_ROWS = (  # key, label, scale, format
    ("rss_start", "RSS after start, MB", 1 / 1024, "{:.2f}"),
    ("rss_peak", "RSS peak under 64 connections, MB", 1 / 1024, "{:.2f}"),
    ("rss_after", "RSS 1 s after the load, MB", 1 / 1024, "{:.2f}"),
    ("rss_rested", "RSS after the idle spell, MB", 1 / 1024, "{:.2f}"),
    ("idle_cpu", "CPU while idle, ms", 1, "{:.0f}"),
    ("startup", "start to first answer, ms (median)", 1, "{:.2f}"),
    ("size", "stripped binary, KB", 1, "{:.0f}"),
)


def verdict(ratio, goal):
    if goal is None:
        return ""
    sign, bound = goal
    met = ratio <= bound if sign == "<=" else ratio >= bound
    return f"{sign} {bound} {'met' if met else 'MISSED'}"


def row(label, values, form, ratio="", spread="", goal=""):
    cells = "".join(f"{form.format(v):>10}" for v in values)
    return f"  {label:40}{cells}{ratio:>9}{spread:>12}  {goal}"


def print_table(samples, footprint, reads, many, rounds, idle_seconds, rest_seconds):
    print(f"{'':42}{'epoll':>10}{'threads':>10}{'quillane':>10}{'q/epoll':>9}{'range':>12}  goal")
    print("-" * 110)
    for key, *_ in SCENARIOS:
        print(LOAD_TITLES[key] + f" (median of {rounds} rounds)")
        for figure, label, form in LOAD_ROWS:
            per_server = [[sample[figure] for sample in samples[name][key]] for name in NAMES]
            ratios = [q / e for q, e in zip(per_server[2], per_server[0]) if e]
            ratio = statistics.median(ratios)
            goal = GOALS.get((key, figure))
            print(row(label, [statistics.median(v) for v in per_server], form, f"{ratio:.2f}",
                      f"{min(ratios):.2f}-{max(ratios):.2f}", verdict(ratio, goal)))
    print(f"Footprint (idle CPU over {idle_seconds} s from 1 s after the load; idle spell: {rest_seconds} s "
          "after the load)")
    for key, label, scale, form in FOOTPRINT_ROWS:
        values = [footprint[name][key] * scale for name in NAMES]
        ratio = f"{values[2] / values[0]:.2f}" if values[0] else ""
        goal = GOALS.get((key, None))
        print(row(label, values, form, ratio, "", verdict(values[2] / values[0], goal) if goal else ""))

    print("/readeid on the virtual card (quillane only)")
    for key, what in (("read1", "1 connection"), ("read16", "16 connections"), ("read1new", "new connection per read")):
        r = reads[key]
        print(f"  {what:40}{r['rps']:>8.0f}/s  p50 {r['p50']} µs  p99 {r['p99']} µs  CPU {r['cpu']:.1f} µs/read")
    print(f"  {'in-process read (readRecord)':40}wall {reads['raw_wall']:.1f} µs  CPU {reads['raw_cpu']:.1f} µs/read")
    for others in (0, 5000):
        wall_us, cpu_us = reads[f"lookup{others}"]
        what = "owner lookup (netlink)" + (f", {others} connections beside" if others else "")
        print(f"  {what:40}wall {wall_us:.1f} µs  CPU {cpu_us:.1f} µs/lookup (once per connection)")
    for key, what in (("read1", "1 connection"), ("read16", "16 connections")):
        over = reads[key]["cpu"] - reads["raw_cpu"]
        print(f"  {'CPU per read (service + child) over the raw read, ' + what:58}{over:+7.1f} µs  "
              f"<= +150 {'met' if over <= 150 else 'MISSED'}")
    print(f"  {'reader child start, first read after the idle spell, ms':58}{reads['child_start']:7.1f}")
    print(f"  {'service p50 latency (1 connection) over the raw read':58}"
          f"{reads['read1']['p50'] - reads['raw_wall']:+7.1f} µs")

    wall = reads["parallel_wall"] * 1e3
    print(f"  {'16 reads at once of a card taking 200 ms each, wall ms':58}{wall:7.0f}     "
          f"< 400 {'met' if wall < 400 else 'MISSED'}")

    cores = os.cpu_count()
    print(f"Many connections (quillane, {many['count']} at once; goal: threads <= cores + 2 = {cores + 2}, "
          f"resident <= 20 MB)")
    for kind, what in (("idle", "idle connections"), ("slow", "stalled connections (half a header)")):
        f = many[kind]
        met = f["threads"] <= cores + 2 and f["rss"] <= 20 * 1024
        print(f"  {what:40}threads {f['threads']:>3}  resident {f['rss'] / 1024:6.1f} MB  {'met' if met else 'MISSED'}")
    gone = many["slow"]["gone_after"]
    limit = many["header_limit_s"]
    print(f"  {'stalled connections all closed after, s':40}{gone if gone is None else round(gone, 1)}  "
          f"(header limit {limit} s, swept once a second)")

    quillane = footprint["quillane"]
    print("Absolute goals (quillane)")
    print(f"  RSS after start <= 3 MB: {quillane['rss_start'] / 1024:.2f} MB "
          f"{'met' if quillane['rss_start'] <= 3 * 1024 else 'MISSED'}")
    print(f"  no CPU over {idle_seconds} idle s: {quillane['idle_cpu']:.0f} ms "
          f"{'met' if quillane['idle_cpu'] == 0 else 'MISSED'}")
    for key, when in (("rss_after", "1 s after the load"), ("rss_rested", "after the idle spell")):
        back = quillane[key] / quillane["rss_start"]
        print(f"  RSS {when} <= 1.5 x RSS after start: {back:.2f} x {'met' if back <= 1.5 else 'MISSED'}")
    errors = {name: sum(sample["errors"] for key in samples[name] for sample in samples[name][key]) for name in NAMES}
    logged = {name: [sample["log_lines"] for sample in samples[name]["status_log"]] for name in NAMES}
    print(f"wrk errors: {errors}; lines logged in the log-to-file runs: {logged}")
    others = [sample["others"] for name in NAMES for key in samples[name] for sample in samples[name][key]]
    print(f"CPU {SERVER_CPU} busy outside the server (other processes, interrupts, the hypervisor) during the "
          f"/status runs: median {statistics.median(others):.0%}, most {max(others):.0%}")


def measure_events(argv, module, scratch, seconds, changes=10):
    """GET /events: the CPU (service and reader child) per second of one stream open and idle, against
    none open; and how long after the virtual card's file comes or goes its event arrives."""
    present = os.path.join(scratch, "present")
    description = os.path.join(scratch, "events-card.txt")
    with open(description, "w") as f:
        f.write(f"slot token-present-file={present}\nsample\n")
    server = Server(argv, env={"PYKCS11LIB": module, "QUILLANE_VIRTUAL_CARD": description})
    try:
        before = server.cpu_seconds()
        time.sleep(seconds)
        none_open = (server.cpu_seconds() - before) / seconds * 1e3
        stream = socket.create_connection(("127.0.0.1", PORT))
        stream.sendall(b"GET /events HTTP/1.0\r\nHost: localhost:4001\r\n\r\n")
        received = b""

        def wait_for(marker):
            nonlocal received
            while marker not in received:
                chunk = stream.recv(4096)
                if not chunk:
                    raise RuntimeError("the event stream ended")
                received += chunk
            received = received.split(marker, 1)[1]

        wait_for(b"event: snapshot")
        time.sleep(1)  # the reader child started, the first looks done
        before = server.cpu_seconds()
        time.sleep(seconds)
        one_open = (server.cpu_seconds() - before) / seconds * 1e3
        latencies = []
        for i in range(changes):
            started = time.monotonic()
            if i % 2 == 0:
                open(present, "w").close()
            else:
                os.remove(present)
            wait_for(b"event: card-inserted" if i % 2 == 0 else b"event: card-removed")
            latencies.append((time.monotonic() - started) * 1e3)
        stream.close()
        return {"none_open": none_open, "one_open": one_open, "latency_median": statistics.median(latencies),
                "latency_max": max(latencies), "changes": changes, "seconds": seconds}
    finally:
        server.stop()


def status_ms():
    started = time.monotonic()
    if not answered():
        return float("inf")
    return (time.monotonic() - started) * 1e3


def measure_many_readers(argv, module, scratch, seconds, counts=(1024, 65536)):
    """One event stream open on a module with many readers (slots) and nothing changing: the CPU
    (service and reader child) per second, and the slowest of the /status answers meanwhile. A look
    holds at most 1,024 slots: with more, the stream gets a watch-error."""
    results = {}
    for count in counts:
        description = os.path.join(scratch, f"readers-{count}.txt")
        with open(description, "w") as f:
            f.write("slot\n" * count + "sample\n")
        server = Server(argv, env={"PYKCS11LIB": module, "QUILLANE_VIRTUAL_CARD": description})
        try:
            stream = socket.create_connection(("127.0.0.1", PORT))
            stream.sendall(b"GET /events HTTP/1.0\r\nHost: localhost:4001\r\n\r\n")
            received = b""
            while b"event: snapshot" not in received and b"event: watch-error" not in received:
                chunk = stream.recv(65536)
                if not chunk:
                    raise RuntimeError("the event stream ended")
                received += chunk
            first = "snapshot" if b"event: snapshot" in received else "watch-error"
            time.sleep(1)
            before = server.cpu_seconds()
            slowest = 0.0
            ends = time.monotonic() + seconds
            while time.monotonic() < ends:
                slowest = max(slowest, status_ms())
                time.sleep(0.1)
            cpu = (server.cpu_seconds() - before) / seconds * 1e3
            stream.close()
            results[count] = {"first": first, "cpu": cpu, "status_max": slowest}
        finally:
            server.stop()
    return results


def print_many_readers(readers):
    for count, result in readers.items():
        label = f"one stream, {count} readers ({result['first']}): CPU per second, ms"
        print(f"  {label:58}{result['cpu']:7.2f}; slowest /status meanwhile {result['status_max']:.1f} ms")


def print_events(events):
    print(f"/events (virtual card; {events['seconds']} s each, {events['changes']} changes)")
    print(f"  {'CPU per second, no stream open, ms':58}{events['none_open']:7.2f}")
    print(f"  {'CPU per second, one idle stream open (one look a second), ms':58}{events['one_open']:7.2f}")
    print(f"  {'event after the change, median / max, ms':58}{events['latency_median']:7.0f} / "
          f"{events['latency_max']:.0f}")
    print(f"  an event within 1.5 s of the change: {'met' if events['latency_max'] <= 1500 else 'MISSED'}")


def print_comparison(samples, rounds, against):
    """The /status rows of this build beside another build of the service, run in the same rounds."""
    print(f"This build against {against}; the servers of a scenario run back to back in each round")
    print(f"{'':42}{'epoll':>10}{'quillane':>10}{'against':>10}{'q/epoll':>9}{'a/epoll':>9}{'q/a':>7}{'q/a range':>12}")
    print("-" * 112)
    for key, *_ in SCENARIOS:
        print(LOAD_TITLES[key] + f" (median of {rounds} rounds)")
        for figure, label, form in LOAD_ROWS:
            series = {name: [sample[figure] for sample in samples[name][key]] for name in samples}
            def ratios(upper, lower):
                return [u / l for u, l in zip(series[upper], series[lower]) if l]
            medians = [statistics.median(series[name]) for name in ("epoll", "quillane", "against")]
            cells = "".join(f"{form.format(v):>10}" for v in medians)
            own = ratios("quillane", "against")
            columns = [statistics.median(ratios("quillane", "epoll")), statistics.median(ratios("against", "epoll"))]
            print(f"  {label:40}{cells}{columns[0]:>9.2f}{columns[1]:>9.2f}{statistics.median(own):>7.2f}"
                  f"{min(own):>6.2f}-{max(own):.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build", help="the bench build folder")
    parser.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the /status runs (medians are shown)")
    parser.add_argument("--idle-seconds", type=int, default=10, help="idle CPU is measured over this long")
    parser.add_argument("--rest-seconds", type=int, default=35,
                        help="memory is measured again this long after the load (past the reader child's idle limit)")
    parser.add_argument("--starts", type=int, default=21, help="starts timed per server (median)")
    parser.add_argument("--connections", type=int, default=5000, help="idle and stalled connections held at once")
    parser.add_argument("--header-limit", type=int, default=30, help="header time limit for the stalled connections, s")
    parser.add_argument("--events-only", action="store_true", help="measure GET /events only")
    parser.add_argument("--against", metavar="BINARY",
                        help="measure the /status rows only, this build beside another build of the service")
    arguments = parser.parse_args()
    wanted = 2 * arguments.connections + 256
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard) if hard != resource.RLIM_INFINITY else wanted, hard))
    atexit.register(Server.stop_all)
    build = arguments.build
    servers = {
        "epoll": [os.path.join(build, "epoll_server")],
        "threads": [os.path.join(build, "thread_server")],
        "quillane": [os.path.join(build, "quillane", "src", "service", "quillane")],
    }
    module = os.path.join(build, "quillane", "virtual-card", "libvirtual-card.so")
    if arguments.events_only:
        with tempfile.TemporaryDirectory(prefix="quillane-bench-") as scratch:
            print_events(measure_events(servers["quillane"], module, scratch, arguments.idle_seconds))
            print_many_readers(measure_many_readers(servers["quillane"], module, scratch, arguments.idle_seconds))
        return
    if arguments.against:
        compared = {"epoll": servers["epoll"], "quillane": servers["quillane"], "against": [arguments.against]}
        with tempfile.TemporaryDirectory(prefix="quillane-bench-") as scratch:
            print_comparison(load_rounds(compared, arguments.seconds, arguments.rounds, scratch),
                             arguments.rounds, arguments.against)
        return
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="quillane-bench-") as scratch:
        samples = load_rounds(servers, arguments.seconds, arguments.rounds, scratch)
    footprint = {}
    with tempfile.TemporaryDirectory(prefix="quillane-bench-") as scratch:
        for name, argv in servers.items():
            print(f"footprint of {name}", file=sys.stderr, flush=True)
            footprint[name] = measure_footprint(argv, arguments.seconds, arguments.idle_seconds,
                                                arguments.rest_seconds, scratch)
    print("start-up", file=sys.stderr, flush=True)
    for name, startup in startup_times(build, servers, arguments.starts).items():
        footprint[name]["startup"] = startup
    print("/readeid", file=sys.stderr, flush=True)
    reads = measure_reads(build, servers["quillane"], module, arguments.seconds)
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as description:
        description.write("sample\nhang C_FindObjects data surname 200ms\n")  # one search of each read
        description.flush()
        reads["parallel_wall"] = parallel_read_wall(servers["quillane"], module, description.name)
    print("many connections", file=sys.stderr, flush=True)
    header_limit_ms = arguments.header_limit * 1000
    many = measure_many_connections(servers["quillane"], arguments.connections,
                                    {"QUILLANE_TEST_TIME_LIMITS": f"{header_limit_ms},120000,60000,1000"})
    many["count"], many["header_limit_s"] = arguments.connections, arguments.header_limit
    print("/events", file=sys.stderr, flush=True)
    with tempfile.TemporaryDirectory(prefix="quillane-bench-") as scratch:
        events = measure_events(servers["quillane"], module, scratch, arguments.idle_seconds)
        readers = measure_many_readers(servers["quillane"], module, scratch, arguments.idle_seconds)
    print(f"quillane bench {time.strftime('%Y-%m-%d %H:%M')}: {os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.1f}; servers on CPU {SERVER_CPU}, wrk on CPU {LOAD_CPU}; {arguments.seconds} s per "
          f"wrk run; server stderr to /dev/null unless said; {time.monotonic() - began:.0f} s in all")
    print_table(samples, footprint, reads, many, arguments.rounds, arguments.idle_seconds, arguments.rest_seconds)
    print_events(events)
    print_many_readers(readers)


if __name__ == "__main__":
    main()
