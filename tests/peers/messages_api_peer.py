#!/usr/bin/python3
"""A local HTTPS server that answers like the Messages API, for the assistant tests.

Usage: messages_api_peer.py CERT_FILE KEY_FILE

Prints "ready PORT" once it listens on 127.0.0.1. For every request it prints one JSON line
{"head": HEX, "body": HEX} with the bytes exactly as received (request line and headers up to
the blank line, then the body), then reads one JSON line from standard input that says how to
answer:

  status         the status code (default 200)
  body           the body text (UTF-8), or body_hex for raw bytes, or parts: a list of
                 [text, count] pairs, each text repeated count times (large bodies in a short line)
  headers        extra header lines
  content_length the Content-Length to announce (default: the body's length)
  after          "close" (default), "hang": keep the connection open until the client leaves,
                 "trickle": a chunked body that sends one byte every 50 ms and never ends,
                 "silent": answer nothing and wait until the client leaves
"""
import json
import socket
import ssl
import sys
import threading
import time

out_lock = threading.Lock()
in_lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            return None
        body += piece
    return head, body


def wait_for_client_to_leave(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def answer(conn, spec):
    after = spec.get("after", "close")
    if after == "silent":
        wait_for_client_to_leave(conn)
        return
    status = spec.get("status", 200)
    if "body_hex" in spec:
        body = bytes.fromhex(spec["body_hex"])
    elif "parts" in spec:
        body = b"".join(text.encode("utf-8") * count for text, count in spec["parts"])
    else:
        body = spec.get("body", "").encode("utf-8")
    lines = ["HTTP/1.1 %d Peer" % status, "Content-Type: application/json"]
    lines += spec.get("headers", [])
    if after == "trickle":
        lines.append("Transfer-Encoding: chunked")
    else:
        lines.append("Content-Length: %d" % spec.get("content_length", len(body)))
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
    if after == "trickle":
        try:
            while True:
                conn.sendall(b"1\r\n \r\n")
                time.sleep(0.05)
        except OSError:
            return
    conn.sendall(body)
    if after == "hang":
        wait_for_client_to_leave(conn)


def serve(context, raw):
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            request = read_request(conn)
            if request is None:
                return
            with out_lock:
                print(json.dumps({"head": request[0].hex(), "body": request[1].hex()}), flush=True)
            with in_lock:
                line = sys.stdin.readline()
            if not line:
                return
            answer(conn, json.loads(line))
    except (OSError, ssl.SSLError):
        pass  # a client that refuses our certificate, or leaves early


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("ready %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(context, raw), daemon=True).start()


if __name__ == "__main__":
    main()
