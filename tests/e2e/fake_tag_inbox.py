#!/usr/bin/env python3
"""A stand-in for the hub's live tag inbox on 127.0.0.1, for window tests that need events the
real hub never sends (unknown kinds, wrong-typed fields, frames that are not JSON).

    fake_tag_inbox.py FRAMES [CAPS]

Prints "listening <port>" once it serves. Every WebSocket connection gets a "limits" envelope
(serverCaps: CAPS split at commas, "tag,chat" by default); a connection that then sends a
"tagSub" envelope gets each line of FRAMES as one text frame, in order, and is kept open (its
pings answered) until it closes.
Standard library only; plain ws:// (the window sends its token to loopback hosts only).
"""
import base64
import hashlib
import json
import socket
import struct
import sys
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_frame(conn):
    """One frame from the client: (opcode, payload), or None at the end of the stream."""
    head = recv_exact(conn, 2)
    if head is None:
        return None
    opcode = head[0] & 0x0F
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", recv_exact(conn, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", recv_exact(conn, 8))[0]
    mask = recv_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    data = recv_exact(conn, length) if length else b""
    if data is None:
        return None
    return opcode, bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def send_frame(conn, data, opcode=0x1):
    head = bytes([0x80 | opcode])
    if len(data) < 126:
        head += bytes([len(data)])
    elif len(data) < 65536:
        head += bytes([126]) + struct.pack(">H", len(data))
    else:
        head += bytes([127]) + struct.pack(">Q", len(data))
    conn.sendall(head + data)


def serve(conn, frames, caps):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    headers = {}
    for line in request.decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    accept = base64.b64encode(hashlib.sha1((headers.get("sec-websocket-key", "") + GUID).encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    limits = {"type": "limits", "code": "", "payload": {"plan": "free", "maxBytes": 0, "serverCaps": caps}}
    send_frame(conn, json.dumps(limits).encode())
    while True:
        frame = read_frame(conn)
        if frame is None:
            return
        opcode, data = frame
        if opcode == 0x8:
            return
        if opcode == 0x9:
            send_frame(conn, data, 0xA)
            continue
        if opcode != 0x1:
            continue
        try:
            envelope = json.loads(data)
        except ValueError:
            continue
        if isinstance(envelope, dict) and envelope.get("type") == "tagSub":
            for line in frames:
                send_frame(conn, line.encode())
            print("sent", len(frames), flush=True)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        frames = [line.rstrip("\n") for line in f if line.strip()]
    caps = [c for c in (sys.argv[2] if len(sys.argv) > 2 else "tag,chat").split(",") if c]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("listening", server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, frames, caps), daemon=True).start()


if __name__ == "__main__":
    main()
