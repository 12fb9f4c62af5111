#!/usr/bin/env python3
"""Checks a quillane on 127.0.0.1:4001 from outside, over a raw socket (another port: the variable
QUILLANE_HTTP_CHECK_PORT, e.g. a relay's).

  http_check.py wait [seconds]   wait until the port accepts a connection (default 30 s)
  http_check.py status           GET /status: 200, the four header fields, exactly {"success":true}\\n
  http_check.py readeid FILE     GET /readeid: 200, the header fields, the body exactly FILE's bytes
  http_check.py refused          GET /readeid: 403 and the failure document of another user's service
  http_check.py free             nothing listens on the port any more
"""
import os
import socket
import sys
import time

ADDRESS = ("127.0.0.1", int(os.environ.get("QUILLANE_HTTP_CHECK_PORT", "4001")))
HEADERS = {
    "content-type": "application/json",
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "GET, OPTIONS",
    "access-control-allow-headers": "Content-Type",
}


def fail(text):
    sys.exit(f"http_check: {text}")


def get(path):
    with socket.create_connection(ADDRESS, timeout=30) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: localhost:4001\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body


def expect_answer(path, body, length_required):
    status, fields, got = get(path)
    if status != "HTTP/1.0 200 OK":
        fail(f"{path}: status line {status!r}")
    for name, value in HEADERS.items():
        if fields.get(name) != value:
            fail(f"{path}: {name} is {fields.get(name)!r}, expected {value!r}")
    length = fields.get("content-length")
    if (length is None and length_required) or (length is not None and length != str(len(got))):
        fail(f"{path}: Content-Length {length!r} for a body of {len(got)} bytes")
    if got != body:
        fail(f"{path}: body {got[:200]!r}..., expected {body[:200]!r}...")


def refused():
    status, fields, got = get("/readeid")
    if status != "HTTP/1.0 403 Forbidden":
        fail(f"/readeid: status line {status!r}, expected a refusal")
    if fields.get("content-type") != "application/json":
        fail(f"/readeid: content-type {fields.get('content-type')!r}")
    # The failure document, whatever the version (python3-minimal has no json module).
    ending = b'","success":false,"message":"This service belongs to another user of this computer"}'
    if not got.startswith(b'{"eidreader_version":"') or not got.endswith(ending) or got.count(b"{") != 1:
        fail(f"/readeid: body {got[:200]!r}")


def wait(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(ADDRESS, timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    fail(f"nothing answered on port 4001 within {seconds} s")


def free():
    try:
        socket.create_connection(ADDRESS, timeout=5).close()
    except ConnectionRefusedError:
        return
    fail("port 4001 still answers")


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "wait":
        wait(float(sys.argv[2]) if len(sys.argv) > 2 else 30)
    elif command == "status":
        expect_answer("/status", b'{"success":true}\n', length_required=True)
    elif command == "readeid":
        with open(sys.argv[2], "rb") as f:
            expect_answer("/readeid", f.read(), length_required=False)
    elif command == "refused":
        refused()
    elif command == "free":
        free()
    else:
        sys.exit(__doc__)
