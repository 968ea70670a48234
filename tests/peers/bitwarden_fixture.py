#!/usr/bin/python3
"""Writes a Bitwarden JSON export as Bitwarden's clients do, plain or password-protected.

usage: bitwarden_fixture.py OUT --ssh-key FILE [--password PW --kdf pbkdf2|argon2id]

The protected form: the key from PBKDF2-SHA256 over the salt's text (600000 rounds) or Argon2id
over the salt's SHA-256 (64 MiB, 3 passes, 4 lanes), stretched by HKDF-Expand into an encryption
and a MAC key; "2.iv|data|mac" strings of AES-256-CBC with HMAC-SHA256 over IV and data.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os

import argon2
from Cryptodome.Cipher import AES
from Cryptodome.Util.Padding import pad


def export(ssh_key):
    return {
        "encrypted": False,
        "folders": [{"id": "f-1", "name": "Arbeit"}, {"id": "f-2", "name": "Arbeit/Server"}],
        "items": [
            {"id": "i-1", "organizationId": None, "folderId": "f-1", "type": 1, "reprompt": 0, "name": "Mail",
             "notes": "Notiz", "favorite": False,
             "fields": [{"name": "PIN", "value": "1234", "type": 1, "linkedId": None}],
             "login": {"uris": [{"match": None, "uri": "https://mail.example.org"}, {"match": None, "uri": "https://webmail.example.org"}],
                       "username": "anna", "password": "m@il-Päss \"1\"",
                       "totp": "otpauth://totp/Mail:anna?secret=JBSWY3DPEHPK3PXP&issuer=Mail"},
             "collectionIds": None, "revisionDate": "2024-02-03T04:05:06.789Z", "creationDate": "2023-01-02T03:04:05.000Z"},
            {"id": "i-2", "folderId": "f-2", "type": 1, "name": "Web-Server", "notes": None,
             "login": {"uris": [{"uri": "ssh://web.example:2222"}], "username": "deploy", "password": "srv-pw", "totp": None},
             "revisionDate": "2024-02-03T04:05:06.789Z", "creationDate": "2023-01-02T03:04:05.000Z"},
            {"id": "i-3", "folderId": None, "type": 2, "name": "Tresorcode", "notes": "Code 4711", "secureNote": {"type": 0},
             "revisionDate": "2024-02-03T04:05:06.789Z", "creationDate": "2023-01-02T03:04:05.000Z"},
            {"id": "i-4", "folderId": None, "type": 5, "name": "Deploy-Schlüssel", "notes": None,
             "sshKey": {"privateKey": open(ssh_key).read(), "publicKey": "", "keyFingerprint": ""},
             "revisionDate": "2024-02-03T04:05:06.789Z", "creationDate": "2023-01-02T03:04:05.000Z"},
            {"id": "i-5", "folderId": None, "type": 3, "name": "Visa", "card": {"number": "4111111111111111"}},
            {"id": "i-6", "folderId": None, "type": 4, "name": "Ich", "identity": {"firstName": "Anna"}},
        ],
    }


def enc_string(keys, plaintext):
    enc, mac = keys
    iv = os.urandom(16)
    data = AES.new(enc, AES.MODE_CBC, iv=iv).encrypt(pad(plaintext, 16))
    tag = hmac.new(mac, iv + data, hashlib.sha256).digest()
    return "2." + "|".join(base64.b64encode(x).decode() for x in (iv, data, tag))


def protect(doc, password, kdf):
    salt = base64.b64encode(os.urandom(16)).decode()
    out = {"encrypted": True, "passwordProtected": True, "salt": salt}
    if kdf == "pbkdf2":
        out.update(kdfType=0, kdfIterations=600000, kdfMemory=None, kdfParallelism=None)
        key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt.encode(), 600000, 32)
    else:
        out.update(kdfType=1, kdfIterations=3, kdfMemory=64, kdfParallelism=4)
        key = argon2.low_level.hash_secret_raw(password.encode(), hashlib.sha256(salt.encode()).digest(), time_cost=3,
                                               memory_cost=64 * 1024, parallelism=4, hash_len=32,
                                               type=argon2.low_level.Type.ID)
    keys = tuple(hmac.new(key, info + b"\x01", hashlib.sha256).digest() for info in (b"enc", b"mac"))
    out["encKeyValidation_DO_NOT_EDIT"] = enc_string(keys, b"b3d6f0a8-3c9e-4a57-9a3e-8f1c2d3e4f50")
    out["data"] = enc_string(keys, json.dumps(doc).encode())
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--ssh-key", required=True)
    p.add_argument("--password")
    p.add_argument("--kdf", default="pbkdf2")
    a = p.parse_args()
    doc = export(a.ssh_key)
    if a.password:
        doc = protect(doc, a.password, a.kdf)
    with open(a.out, "w") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)


main()
