#!/usr/bin/env python3
"""A language server stand-in for the client's tests. It records every message it receives and
answers "test/received" with that list. Its behaviour is chosen by the first argument:

  normal    answers initialize and echoes other requests' params as their result
  silent    never answers anything
  crash     exits as soon as a "test/crash" or "textDocument/hover" request arrives
  flood     sends N publishDiagnostics and log notifications before each reply (N = second argument)
  asks      sends the client every server request it may meet and reports the answers
  raw       answers "test/raw" by writing the bytes of params["frame"] as they are
  pull      announces pulled diagnostics and answers textDocument/diagnostic with two items (or
            with N warnings when N is given)
The third argument, when given, is the position encoding initialize announces.
"""
import json
import sys

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
flood = int(sys.argv[2]) if len(sys.argv) > 2 else 0
received = []
inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_message():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = inp.read(length)
    return json.loads(body)


def send(message):
    body = json.dumps(message).encode()
    out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    out.flush()


def publish(uri, count):
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
          "params": {"uri": uri, "diagnostics": [
              {"range": {"start": {"line": i, "character": 0}, "end": {"line": i, "character": 1}},
               "severity": 1 + i % 4, "message": "problem %d" % i} for i in range(count)]}})


asks = [
    {"method": "workspace/configuration", "params": {"items": [{}, {}, {}]}, "id": "cfg"},
    {"method": "workspace/configuration", "params": {}, "id": None},
    {"method": "workspace/applyEdit", "params": {"edit": {}}, "id": 7},
    {"method": "window/showDocument", "params": {"uri": "file:///x"}, "id": 8},
    {"method": "client/registerCapability",
     "params": {"registrations": [{"id": "a", "method": "textDocument/hover"},
                                  {"id": "b", "method": "textDocument/diagnostic"}]}, "id": 9},
    {"method": "workspace/workspaceFolders", "id": 10},
    {"method": "window/workDoneProgress/create", "params": {"token": 1}, "id": 11},
    {"method": "window/showMessageRequest", "params": {"type": 1, "message": "?"}, "id": 12},
    {"method": "custom/unknown", "id": 13},
    {"method": "client/unregisterCapability",
     "params": {"unregisterations": [{"id": "b", "method": "textDocument/diagnostic"}]}, "id": 14},
]

while True:
    message = read_message()
    if message is None:
        break
    received.append(message)
    method = message.get("method")
    if "id" not in message or method is None:
        continue
    if mode == "silent":
        continue
    if mode == "crash" and method in ("test/crash", "textDocument/hover"):
        sys.exit(3)
    if method == "initialize":
        capabilities = {"positionEncoding": sys.argv[3] if len(sys.argv) > 3 else "utf-16"}
        if mode == "pull":
            capabilities["diagnosticProvider"] = {"interFileDependencies": False}
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": capabilities}})
        continue
    if mode == "flood":
        uri = (message.get("params") or {}).get("uri", "file:///flood.py")
        for i in range(flood):
            send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": 4, "message": "x" * 200}})
            publish(uri, 1 + i % 3)
    if method == "test/received":
        send({"jsonrpc": "2.0", "id": message["id"], "result": received})
    elif method == "test/asks":
        for ask in asks:
            send(dict(ask, jsonrpc="2.0"))
        answers = []
        while len(answers) < len(asks):
            answer = read_message()
            if answer is None:
                sys.exit(0)
            answers.append(answer)
        send({"jsonrpc": "2.0", "id": message["id"], "result": answers})
    elif method == "test/raw":
        out.write(message["params"]["frame"].encode("latin-1"))
        out.flush()
    elif method == "test/publish":
        publish(message["params"]["uri"], message["params"]["count"])
        send({"jsonrpc": "2.0", "id": message["id"], "result": None})
    elif method == "textDocument/diagnostic" and flood > 0:
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"kind": "full", "items": [
            {"range": {"start": {"line": i, "character": 0}}, "severity": 2, "message": "w%d" % i}
            for i in range(flood)]}})
    elif method == "textDocument/diagnostic":
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"kind": "full", "items": [
            {"range": {"start": {"line": 2, "character": 4}, "end": {"line": 2, "character": 9}},
             "severity": 2, "message": "pulled warning", "source": "fake", "code": 42},
            {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}},
             "message": "pulled error"}]}})
    elif method == "test/error":
        send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": "nope"}, "result": 1})
    elif method == "test/hang":
        pass
    else:
        send({"jsonrpc": "2.0", "id": message["id"], "result": message.get("params")})
