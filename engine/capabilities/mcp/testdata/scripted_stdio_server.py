#!/usr/bin/env python3
"""A small MCP server over stdio whose misbehaviour the tests choose, for the faults a real server
does not show on demand: banners, Content-Length framing, late replies, dying mid-call, hanging.

    scripted_stdio_server.py MODE [ARG]

Every mode answers "initialize", "tools/list" ({"tools":[{"name":"t"}]} unless said otherwise) and
"tools/call" (the arguments echoed as text) unless it says otherwise.
"""

import json
import os
import sys
import time

MODE = sys.argv[1]
ARG = sys.argv[2] if len(sys.argv) > 2 else ""
out = sys.stdout.buffer


def send(obj, framed=None):
    body = json.dumps(obj, separators=(",", ":")).encode()
    if framed:
        out.write(f"{framed}: {len(body)}\r\n\r\n".encode() + body)
    else:
        out.write(body + b"\n")
    out.flush()


def result(msg, value):
    send({"jsonrpc": "2.0", "id": msg["id"], "result": value})


INIT = {"protocolVersion": "2025-11-25", "capabilities": {"tools": {}},
        "serverInfo": {"name": "scripted", "version": "1"}, "instructions": "use t"}

if MODE == "exit":
    sys.exit(3)
if MODE == "banner":
    for i in range(int(ARG)):
        out.write(f"banner line {i} ".encode() + b"x" * 100 + b"\n")
    out.flush()
if MODE == "hang_group":
    # A grandchild in the same group, as npx leaves one, and a server that never answers.
    pid = os.fork()
    if pid == 0:
        os.execvp("sleep", ["sleep", "300"])
    with open(ARG, "w") as f:
        f.write(str(pid))
    time.sleep(300)

lists = 0
for raw in sys.stdin.buffer:
    line = raw.strip()
    if not line:
        continue
    msg = json.loads(line)
    method = msg.get("method")
    if "id" not in msg:
        continue
    if method == "initialize":
        if MODE == "banner_late":
            for i in range(int(ARG)):
                out.write(f"late banner {i} ".encode() + b"y" * 100 + b"\n")
            out.flush()
        result(msg, INIT)
    elif method == "tools/list":
        lists += 1
        if MODE == "late" and lists == 1:
            time.sleep(float(ARG))
            result(msg, {"tools": [{"name": "stale"}]})
        elif MODE == "frames":
            # A plain line, then framed replies with the header name in other letter cases.
            framing = [None, "Content-Length", "content-LENGTH"][(lists - 1) % 3]
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": [{"name": f"framed{lists}"}]}}, framing)
        elif MODE == "bad_length":
            out.write(f"Content-Length: {ARG}\r\n\r\n".encode())
            out.flush()
            result(msg, {"tools": [{"name": "after"}]})
        elif MODE == "huge_frame":
            size = 10485761
            out.write(f"Content-Length: {size}\r\n\r\n".encode())
            chunk = b" " * 65536
            left = size
            while left > 0:
                out.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
            out.flush()
            result(msg, {"tools": [{"name": "after"}]})
        elif MODE == "noise":
            for i in range(int(ARG)):
                out.write(f"noise {i} ".encode() + b"z" * 100 + b"\n")
            out.flush()
            result(msg, {"tools": [{"name": "t"}]})
        elif MODE == "notify_first":
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
            send({"jsonrpc": "2.0", "id": "srv-1", "method": "roots/list"})
            result(msg, {"tools": [{"name": "t"}]})
        else:
            result(msg, {"tools": [{"name": "t"}]})
    elif method == "tools/call":
        if MODE == "die_on_call":
            with open(ARG, "a") as f:
                f.write(json.dumps(msg["params"]) + "\n")
            os._exit(1)
        result(msg, {"content": [{"type": "text", "text": json.dumps(msg["params"]["arguments"])}]})
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "Method not found"}})
