#!/usr/bin/env python3
"""An SFTP version 3 server on stdin/stdout that misbehaves in one chosen way.

Usage: hostile_sftp.py SCENARIO
  unsafe-name-dots   a listing holding "../etc"
  unsafe-name-slash  a listing holding "a/b"
  endless-listing    empty listing batches that never end
  long-read          a read answered with 65,537 bytes
  size-too-big       a file reported larger than what it gives
  size-too-small     a file reported smaller than what it gives
  wrong-id           a reply to a request that was never sent
  silent             answers nothing after the version
  silent-read        opens files but never answers a read
  small-limits       announces limits@openssh.com with 1,000-byte reads and fails longer ones
"""
import struct
import sys

scenario = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer
CONTENT = bytes(range(256)) * 400  # 102,400 bytes


def read_exact(n):
    data = b""
    while len(data) < n:
        piece = inp.read(n - len(data))
        if not piece:
            sys.exit(0)
        data += piece
    return data


def string(b):
    return struct.pack(">I", len(b)) + b


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def attrs(size, mode):
    return struct.pack(">IQI", 0x1 | 0x4, size, mode)


def name_reply(rid, names):
    body = struct.pack(">II", rid, len(names))
    for n, mode in names:
        body += string(n) + string(n) + attrs(0, mode)
    send(104, body)


def status(rid, code):
    send(101, struct.pack(">II", rid, code) + string(b"") + string(b""))


length, kind = struct.unpack(">IB", read_exact(5))
read_exact(length - 1)
version = struct.pack(">I", 3) + string(b"posix-rename@openssh.com") + string(b"1")
if scenario == "small-limits":
    version += string(b"limits@openssh.com") + string(b"1")
send(2, version)

reported = {"size-too-big": 200000, "size-too-small": 1000}.get(scenario, len(CONTENT))
while True:
    length, kind = struct.unpack(">IB", read_exact(5))
    body = read_exact(length - 1)
    (rid,) = struct.unpack(">I", body[:4])
    if scenario == "silent":
        continue
    if scenario == "wrong-id":
        status(rid + 1000, 0)
        continue
    if kind == 16:  # realpath
        name_reply(rid, [(b"/srv", 0o40755)])
    elif kind == 11 or kind == 3:  # opendir, open
        send(102, struct.pack(">I", rid) + string(b"h"))
    elif kind == 12:  # readdir
        if scenario == "endless-listing":
            name_reply(rid, [])
        else:
            bad = b"../etc" if scenario == "unsafe-name-dots" else b"a/b"
            name_reply(rid, [(b"ok.txt", 0o100644), (bad, 0o100644)])
    elif kind in (7, 17):  # lstat, stat
        send(105, struct.pack(">I", rid) + attrs(reported, 0o100644))
    elif kind == 5:  # read
        if scenario == "silent-read":
            continue
        offset, size = struct.unpack(">QI", body[4 + 4 + 1:4 + 4 + 1 + 12])
        if scenario == "small-limits" and size > 1000:
            status(rid, 4)
        elif scenario == "long-read":
            send(103, struct.pack(">I", rid) + string(b"x" * 65537))
        elif offset >= len(CONTENT):
            status(rid, 1)
        else:
            send(103, struct.pack(">I", rid) + string(CONTENT[offset:offset + size]))
    elif kind == 200 and scenario == "small-limits" and b"limits@openssh.com" in body:
        send(201, struct.pack(">IQQQQ", rid, 34000, 1000, 2000, 0))
    else:
        status(rid, 0)
