#!/usr/bin/env python3
"""A local HTTPS update server for tests.

Usage: update_server.py ROOT CERT KEY [PORT]
Serves ROOT over TLS on a loopback port (a free one unless PORT is given) and prints the port
on standard output. A file
ROOT/behaviors.json (read anew for each request) can change how one path is answered:
  {"/kelvara/stable.json": {"redirect": "https://..."}}  302 to that address
  {"gzip": true}            the body gzip-compressed, with Content-Encoding: gzip
  {"content_range": true}   a Content-Range header on the 200 answer
  {"status": 206}           another status with the same body
  {"append": "x"}           these bytes after the file, counted in Content-Length
  {"no_length": true}       no Content-Length; the connection closes after the body
  {"stall_after": N}        N bytes, then silence until the client gives up
Every request's path is appended to ROOT/requests.log.
"""
import gzip
import http.server
import json
import os
import ssl
import sys
import time

ROOT, CERT, KEY = sys.argv[1:4]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
ROOT = os.path.realpath(ROOT)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        behaviors = {}
        try:
            with open(os.path.join(ROOT, "behaviors.json")) as f:
                behaviors = json.load(f)
        except FileNotFoundError:
            pass
        b = behaviors.get(self.path, {})
        if "redirect" in b:
            self.send_response(302)
            self.send_header("Location", b["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = os.path.normpath(os.path.join(ROOT, self.path.lstrip("/")))
        if not path.startswith(ROOT) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        body += b.get("append", "").encode()
        if b.get("gzip"):
            body = gzip.compress(body)
        self.send_response(b.get("status", 200))
        if b.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        if b.get("content_range"):
            self.send_header("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))
        if b.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "stall_after" in b:
            self.wfile.write(body[: b["stall_after"]])
            self.wfile.flush()
            time.sleep(30)
            return
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
