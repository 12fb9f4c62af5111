#!/usr/bin/env python3
"""Measures the service and the two reference servers, one at a time on 127.0.0.1:4001, and prints
one table. Run through bench/run, which builds everything and gives this a network namespace of its
own. Every server runs on CPU 0 and wrk on CPU 1."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

SERVER_CPU = "0"
LOAD_CPU = "1"
PORT = 4001
TICKS = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))


class Server:
    """A server pinned to SERVER_CPU, its standard error sent to /dev/null or to a file."""

    def __init__(self, argv, env=None, log_path=None):
        self.log = open(log_path or os.devnull, "wb")
        self.process = subprocess.Popen(["taskset", "-c", SERVER_CPU, *argv], stderr=self.log,
                                        stdout=subprocess.DEVNULL, env={**os.environ, **(env or {})})
        wait_until_answering()

    def cpu_seconds(self):
        """utime + stime of every thread, live or ended."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def memory_kb(self, key):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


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
            sys.exit("a server did not answer within 10 s")
        time.sleep(0.01)


def load(server, path, connections, seconds, close=False):
    """One wrk run: requests per second, latency percentiles and the server's CPU per request."""
    command = ["taskset", "-c", LOAD_CPU, "wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
               "-s", os.path.join(HERE, "report.lua")]
    if close:
        command += ["-H", "Connection: close"]
    command.append(f"http://127.0.0.1:{PORT}{path}")
    cpu_before = server.cpu_seconds()
    output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    cpu = server.cpu_seconds() - cpu_before
    line = next(line for line in output.splitlines() if line.startswith("BENCH "))
    figures = {key: int(value) for key, value in (pair.split("=") for pair in line.split()[1:])}
    requests = max(figures["requests"], 1)
    return {
        "rps": figures["requests"] / (figures["duration_us"] / 1e6),
        "p50": figures["p50_us"],
        "p99": figures["p99_us"],
        "cpu": cpu / requests * 1e6,
        "errors": figures["errors"],
    }


def status_runs(server, seconds, figures, prefix):
    figures[prefix + "1"] = load(server, "/status", 1, seconds)
    figures[prefix + "64"] = load(server, "/status", 64, seconds)


def measure_server(build, argv, seconds, idle_seconds, starts, scratch):
    """Every /status figure of one server."""
    figures = {}
    server = Server(argv)
    time.sleep(1)
    figures["rss_start"] = server.memory_kb("VmRSS")
    status_runs(server, seconds, figures, "status")
    figures["rss_peak"] = server.memory_kb("VmHWM")
    figures["status_close"] = load(server, "/status", 16, seconds, close=True)
    time.sleep(1)  # the last connections end
    cpu_before = server.cpu_seconds()
    time.sleep(idle_seconds)
    figures["idle_cpu"] = (server.cpu_seconds() - cpu_before) * 1e3
    figures["rss_after"] = server.memory_kb("VmRSS")
    server.stop()

    log_path = os.path.join(scratch, "stderr.log")
    server = Server(argv, log_path=log_path)
    figures["status_log"] = load(server, "/status", 64, seconds)
    server.stop()
    with open(log_path, "rb") as log:
        figures["log_lines"] = log.read().count(b"\n")
    os.remove(log_path)

    started = subprocess.run([os.path.join(build, "startup_time"), str(starts), SERVER_CPU, *argv],
                             capture_output=True, text=True, check=True).stdout
    figures["startup"] = float(started) / 1e3
    stripped = os.path.join(scratch, "stripped")
    subprocess.run(["strip", "-o", stripped, argv[0]], check=True)
    figures["size"] = os.path.getsize(stripped) / 1024
    os.remove(stripped)
    return figures


def measure_reads(build, argv, module, seconds):
    """/readeid on the virtual card, and the same read in process."""
    figures = {}
    server = Server(argv, env={"PYKCS11LIB": module})
    figures["read1"] = load(server, "/readeid", 1, seconds)
    figures["read16"] = load(server, "/readeid", 16, seconds)
    server.stop()
    raw = subprocess.run(["taskset", "-c", SERVER_CPU, os.path.join(build, "raw_read"), str(min(seconds, 5))],
                         capture_output=True, text=True, check=True, env={**os.environ, "PYKCS11LIB": module}).stdout
    pairs = dict(pair.split("=") for pair in raw.split())
    figures["raw_wall"] = float(pairs["wall_us"])
    figures["raw_cpu"] = float(pairs["cpu_us"])
    return figures


# Table rows: label, how to get the value from a server's figures, format, goal (ratio bound, or None).
def run_rows():
    rows = []
    for key, what in (("status1", "/status, 1 keep-alive connection"),
                      ("status64", "/status, 64 keep-alive connections"),
                      ("status_close", "/status, new connection per request (16)")):
        rows.append((what, None, None, None))
        goals = {"status1": {"p50": ("<=", 1.3)}, "status64": {"cpu": ("<=", 1.5), "rps": (">=", 0.7)},
                 "status_close": {"cpu": ("<=", 1.3)}}[key]
        for figure, label, unit in (("rps", "requests/s", "{:.0f}"), ("p50", "p50 latency µs", "{:.0f}"),
                                    ("p99", "p99 latency µs", "{:.0f}"), ("cpu", "CPU µs/request", "{:.1f}")):
            rows.append(("  " + label, (lambda f, k=key, g=figure: f[k][g]), unit, goals.get(figure)))
    rows.append(("/status, 64 connections, log to a file", None, None, None))
    rows.append(("  requests/s", lambda f: f["status_log"]["rps"], "{:.0f}", None))
    rows.append(("  CPU µs/request", lambda f: f["status_log"]["cpu"], "{:.1f}", None))
    rows.append(("Memory and idle", None, None, None))
    rows.append(("  RSS after start MB", lambda f: f["rss_start"] / 1024, "{:.2f}", None))
    rows.append(("  RSS peak, 64 connections MB", lambda f: f["rss_peak"] / 1024, "{:.2f}", None))
    rows.append(("  RSS after the load MB", lambda f: f["rss_after"] / 1024, "{:.2f}", None))
    rows.append(("  CPU over idle seconds ms", lambda f: f["idle_cpu"], "{:.0f}", None))
    rows.append(("  start to first answer ms", lambda f: f["startup"], "{:.2f}", ("<=", 1.5)))
    rows.append(("  stripped binary KB", lambda f: f["size"], "{:.0f}", None))
    return rows


def verdict(ratio, goal):
    if goal is None or ratio is None:
        return ""
    sign, bound = goal
    met = ratio <= bound if sign == "<=" else ratio >= bound
    return f"{sign} {bound}  {'met' if met else 'MISSED'}"


def print_table(results, reads, idle_seconds):
    names = ["epoll", "threads", "quillane"]
    header = f"{'':44}{'epoll':>10}{'threads':>10}{'quillane':>10}{'q/epoll':>9}  goal"
    print(header)
    print("-" * len(header))
    for label, value, unit, goal in run_rows():
        if value is None:
            print(label)
            continue
        values = [value(results[name]) for name in names]
        ratio = values[2] / values[0] if values[0] else None
        cells = "".join(f"{unit.format(v):>10}" for v in values)
        print(f"{label.replace('idle seconds', f'{idle_seconds} idle s'):44}{cells}"
              f"{'' if ratio is None else f'{ratio:.2f}':>9}  {verdict(ratio, goal)}")
    print("/readeid on the virtual card (quillane only)")
    for key, what in (("read1", "1 connection"), ("read16", "16 connections")):
        r = reads[key]
        print(f"  {what:42}{r['rps']:>8.0f}/s  p50 {r['p50']} µs  p99 {r['p99']} µs  CPU {r['cpu']:.1f} µs/read")
    print(f"  {'in-process read (eid2dict)':42}wall {reads['raw_wall']:.1f} µs  CPU {reads['raw_cpu']:.1f} µs/read")
    cpu_over = reads["read16"]["cpu"] - reads["raw_cpu"]
    latency_over = reads["read1"]["p50"] - reads["raw_wall"]
    print(f"  {'service CPU per read over the raw read':42}{cpu_over:+.1f} µs   goal <= +100  "
          f"{'met' if cpu_over <= 100 else 'MISSED'}")
    print(f"  {'service p50 (1 conn.) over the raw read':42}{latency_over:+.1f} µs   goal <= +100  "
          f"{'met' if latency_over <= 100 else 'MISSED'}")
    quillane = results["quillane"]
    print("Absolute goals")
    print(f"  RSS after start <= 3 MB: {quillane['rss_start'] / 1024:.2f} MB  "
          f"{'met' if quillane['rss_start'] <= 3 * 1024 else 'MISSED'}")
    print(f"  no CPU over {idle_seconds} idle s: {quillane['idle_cpu']:.0f} ms  "
          f"{'met' if quillane['idle_cpu'] == 0 else 'MISSED'}")
    back = quillane["rss_after"] / quillane["rss_start"]
    print(f"  RSS after the load <= 1.5 x after start: {back:.2f} x  {'met' if back <= 1.5 else 'MISSED'}")
    errors = {name: sum(v["errors"] for v in results[name].values() if isinstance(v, dict)) for name in names}
    logged = {name: results[name]["log_lines"] for name in names}
    print(f"wrk errors: {errors}; log lines written in the log-to-file run: {logged}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build", help="the bench build folder")
    parser.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--starts", type=int, default=21, help="starts timed per server (median)")
    arguments = parser.parse_args()
    servers = {
        "epoll": [os.path.join(arguments.build, "epoll_server")],
        "threads": [os.path.join(arguments.build, "thread_server")],
        "quillane": [os.path.join(arguments.build, "quillane", "src", "service", "quillane")],
    }
    module = os.path.join(arguments.build, "quillane", "virtual-card", "libvirtual-card.so")
    results = {}
    with tempfile.TemporaryDirectory(prefix="quillane-bench-") as scratch:
        for name, argv in servers.items():
            print(f"measuring {name} ...", file=sys.stderr, flush=True)
            results[name] = measure_server(arguments.build, argv, arguments.seconds, arguments.idle_seconds, arguments.starts, scratch)
        print("measuring /readeid ...", file=sys.stderr, flush=True)
        reads = measure_reads(arguments.build, servers["quillane"], module, arguments.seconds)
    print(f"quillane bench, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs; servers on CPU {SERVER_CPU}, "
          f"wrk on CPU {LOAD_CPU}, {arguments.seconds} s per wrk run, server stderr to /dev/null")
    print_table(results, reads, arguments.idle_seconds)


if __name__ == "__main__":
    main()
