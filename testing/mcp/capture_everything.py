#!/usr/bin/env python3
"""Captures real replies of the MCP reference server for the engine's protocol reader tests.

Starts @modelcontextprotocol/server-everything over stdio (installed by scripts/install-deps into
testing/mcp/node), performs the handshake a client performs ("initialize", then
"notifications/initialized"), asks for "tools/list" and calls tools whose results hold text, an
image, embedded resources and the error flag, and writes each reply line exactly as the server
sent it to engine/capabilities/mcp/testdata/<name>.json.

The replies are kept byte for byte: the tests must read what a server really sends, not what
Python would write back. Run it again after changing the server's pinned version:

    python3 testing/mcp/capture_everything.py
"""

import json
import os
import subprocess
import sys
import threading
import queue

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "testing", "mcp", "node", "node_modules", "@modelcontextprotocol",
                      "server-everything", "dist", "index.js")
OUT = os.path.join(ROOT, "engine", "capabilities", "mcp", "testdata")
# The version the engine's client announces; the server answers with the one it chose.
PROTOCOL_VERSION = "2025-06-18"
REPLY_TIMEOUT_S = 20

# (file name, method, params) in the order they are sent after the handshake.
REQUESTS = [
    ("tools_list", "tools/list", {}),
    ("call_text", "tools/call", {"name": "echo", "arguments": {"message": "hello 你好"}}),
    ("call_image", "tools/call", {"name": "get-tiny-image", "arguments": {}}),
    ("call_resource_text", "tools/call",
     {"name": "get-resource-reference", "arguments": {"resourceType": "Text", "resourceId": 1}}),
    ("call_resource_blob", "tools/call",
     {"name": "get-resource-reference", "arguments": {"resourceType": "Blob", "resourceId": 2}}),
    ("call_annotated", "tools/call",
     {"name": "get-annotated-message", "arguments": {"messageType": "error", "includeImage": True}}),
    ("call_structured", "tools/call",
     {"name": "get-structured-content", "arguments": {"location": "Chicago"}}),
    ("call_resource_links", "tools/call", {"name": "get-resource-links", "arguments": {"count": 2}}),
    ("call_error_flag", "tools/call", {"name": "get-sum", "arguments": {"a": "one"}}),
    ("call_unknown_tool", "tools/call", {"name": "no-such-tool", "arguments": {}}),
    ("error_method_not_found", "no/such-method", {}),
]


def main() -> int:
    if not os.path.exists(SERVER):
        print(f"server not installed at {SERVER}; run scripts/install-deps", file=sys.stderr)
        return 1
    os.makedirs(OUT, exist_ok=True)
    child = subprocess.Popen(["node", SERVER, "stdio"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines: "queue.Queue[bytes | None]" = queue.Queue()

    def pump() -> None:
        for raw in child.stdout:
            lines.put(raw)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()

    def send(message: dict) -> None:
        child.stdin.write(json.dumps(message, ensure_ascii=False).encode("utf-8") + b"\n")
        child.stdin.flush()

    def reply_to(request_id: int) -> bytes:
        # Notifications and server requests may come in between; only the reply with our id counts.
        while True:
            raw = lines.get(timeout=REPLY_TIMEOUT_S)
            if raw is None:
                raise RuntimeError(f"server closed its output before replying to request {request_id}")
            message = json.loads(raw)
            if message.get("id") == request_id and "method" not in message:
                return raw.rstrip(b"\r\n")

    def save(name: str, raw: bytes) -> None:
        with open(os.path.join(OUT, name + ".json"), "wb") as f:
            f.write(raw + b"\n")
        print(f"{name}.json: {len(raw)} bytes")

    try:
        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": PROTOCOL_VERSION, "capabilities": {},
                         "clientInfo": {"name": "korvane-capture", "version": "1"}}})
        save("initialize", reply_to(1))
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        for number, (name, method, params) in enumerate(REQUESTS, start=2):
            send({"jsonrpc": "2.0", "id": number, "method": method, "params": params})
            save(name, reply_to(number))
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
