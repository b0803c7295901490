#!/usr/bin/env python3
"""A machine agent in a few lines, checking the client's frames byte for byte.

transfer_peer.py ADDRESS: listens on ADDRESS:47988, prints "ready", greets, offers one file,
expects the exact FileRequest, sends the header and stops; expects the exact empty FileCancel;
then expects an upload of b.txt ("hi") frame by frame and confirms it. Exit 0 when every frame
matched, 1 with the first difference on standard error.
"""
import json
import socket
import struct
import sys


def frame(kind, payload=b""):
    return struct.pack(">BI", kind, len(payload)) + payload


def expect(conn, wanted, what):
    got = b""
    conn.settimeout(10)
    while len(got) < len(wanted):
        chunk = conn.recv(len(wanted) - len(got))
        if not chunk:
            break
        got += chunk
    if got != wanted:
        sys.stderr.write(f"{what}: expected {wanted!r}, got {got!r}\n")
        sys.exit(1)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((sys.argv[1], 47988))
    server.listen(1)
    print("ready", flush=True)
    conn, _ = server.accept()
    offer = {"files": [{"id": 7, "name": "a.txt", "size": 3}]}
    conn.sendall(b"pelsar-transfer 1\n" + frame(7, json.dumps(offer).encode()))
    expect(conn, frame(8, b'{"id":7}'), "request")
    conn.sendall(frame(2, b'{"id": 7, "size": 3}') + frame(3, struct.pack(">I", 7) + b"a"))
    expect(conn, frame(5), "cancel")
    header = '{"id":1,"name":"b.txt","size":2}'.encode()
    expect(conn, frame(2, header), "upload header")
    expect(conn, frame(3, struct.pack(">I", 1) + b"hi"), "upload data")
    expect(conn, frame(4), "upload end")
    conn.sendall(frame(6, b'{"id":1,"ok":true}'))
    conn.close()
    print("ok", flush=True)


if __name__ == "__main__":
    main()
