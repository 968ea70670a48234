#!/usr/bin/python3
"""Writes KeePass databases with pykeepass for the import tests.

usage: kdbx_fixture.py OUT --base FILE|--new [--password PW] [--keyfile FILE] [--kdf argon2id|argon2d|aes]
                       [--cipher aes256|chacha20] [--ssh-key FILE] [--content full|none]

--base opens a database KeePassXC made (KDBX 3.1 from keepassxc-cli db-create) and keeps its format;
--new starts from pykeepass' own KDBX 4 database. Key derivation is made cheap for tests.
"""
import argparse
import datetime
import sys

from Cryptodome.Cipher import AES
import hashlib
import pykeepass.kdbx_parsing.common as common
import pykeepass.kdbx_parsing.kdbx3 as kdbx3
import pykeepass.kdbx_parsing.kdbx4 as kdbx4
import os
from pykeepass import PyKeePass
from pykeepass.pykeepass import BLANK_DATABASE_LOCATION, BLANK_DATABASE_PASSWORD


def fast_aes_kdf(key, rounds, key_composite):
    # The same chain as pykeepass' loop: CBC over zero blocks encrypts each half `rounds` times.
    out = b""
    for half in (key_composite[:16], key_composite[16:]):
        out += AES.new(key, AES.MODE_CBC, iv=half).encrypt(bytes(16 * rounds))[-16:]
    return hashlib.sha256(out).digest()


common.aes_kdf = kdbx3.aes_kdf = kdbx4.aes_kdf = fast_aes_kdf

ARGON2ID = b"\x9e\x29\x8b\x19\x56\xdb\x47\x73\xb2\x3d\xfc\x3e\xc6\xf0\xa1\xe6"
ARGON2D = b"\xef\x63\x6d\xdf\x8c\x29\x44\x4b\x91\xf7\xa9\xa4\x03\xe3\x0a\x0c"
KEEAGENT = """<?xml version="1.0" encoding="UTF-16"?>
<EntrySettings xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <AllowUseOfSshKey>true</AllowUseOfSshKey>
  <AddAtDatabaseOpen>true</AddAtDatabaseOpen>
  <RemoveAtDatabaseClose>true</RemoveAtDatabaseClose>
  <UseConfirmConstraintWhenAdding>false</UseConfirmConstraintWhenAdding>
  <UseLifetimeConstraintWhenAdding>false</UseLifetimeConstraintWhenAdding>
  <LifetimeConstraintDuration>600</LifetimeConstraintDuration>
  <Location>
    <SelectedType>attachment</SelectedType>
    <AttachmentName>id_ed25519</AttachmentName>
    <SaveAttachmentToTempFile>false</SaveAttachmentToTempFile>
    <FileName />
  </Location>
</EntrySettings>"""


def protect_property(entry, key):
    for s in entry._element.findall("String"):
        if s.find("Key").text == key:
            s.find("Value").set("Protected", "True")


def when(day):
    return datetime.datetime(2021, 3, day, 10, 20, 30, tzinfo=datetime.timezone.utc)


def fill(kp, ssh_key):
    root = kp.root_group
    e = kp.add_entry(root, "Wurzel-Login", "root-user", "root-pw", url="https://root.example", notes="Notiz\nzweite Zeile",
                     tags=["privat", "alt"])
    e.set_custom_property("PIN", "1234")
    protect_property(e, "PIN")
    e.set_custom_property("Kundennummer", "K-42")
    e.ctime, e.mtime = when(1), when(2)
    work = kp.add_group(root, "Arbeit")
    mail = kp.add_entry(work, "Mail", "anna", "alt-pw", url="https://mail.example.org")
    mail.save_history()
    mail.password = "m@il-Päss"
    mail.otp = "otpauth://totp/Mail:anna?secret=JBSWY3DPEHPK3PXP&period=30&digits=6&issuer=Mail"
    mail.add_attachment(kp.add_binary(b"\xff\xd8 kein Bild", protected=False), "foto.jpg")
    servers = kp.add_group(work, "Server")
    kp.add_entry(servers, "Web-Server", "deploy", "srv-pw", url="ssh://web.example:2222")
    old = kp.add_entry(servers, "Altes TOTP", "bob", "")
    old.set_custom_property("TOTP Seed", "GEZDGNBVGY3TQOJQ")
    old.set_custom_property("TOTP Settings", "30;8")
    if ssh_key:
        ssh = kp.add_group(root, "SSH")
        key_entry = kp.add_entry(ssh, "Deploy-Schlüssel", "deploy", "")
        key_entry.add_attachment(kp.add_binary(KEEAGENT.encode("utf-16"), protected=False), "KeeAgent.settings")
        key_entry.add_attachment(kp.add_binary(open(ssh_key, "rb").read(), protected=True), "id_ed25519")
    gone = kp.add_entry(root, "Gelöscht", "x", "weg")
    kp.trash_entry(gone)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--base")
    p.add_argument("--base-password", default="pw")
    p.add_argument("--password", default="pw")
    p.add_argument("--keyfile")
    p.add_argument("--kdf", default="argon2id")
    p.add_argument("--cipher", default="chacha20")
    p.add_argument("--ssh-key")
    p.add_argument("--content", default="full")
    a = p.parse_args()
    if a.base:
        kp = PyKeePass(a.base, password=a.base_password)
        kp.kdbx.header.value.dynamic_header.transform_rounds.data = 6000
        # KDBX 3.1 keeps a hash of the old header in the XML; a changed header goes without it.
        meta = kp.tree.getroot().find("Meta")
        for stale in meta.findall("HeaderHash"):
            meta.remove(stale)
    else:
        kp = PyKeePass(BLANK_DATABASE_LOCATION, password=BLANK_DATABASE_PASSWORD)
        h = kp.kdbx.header.value.dynamic_header
        d = h.kdf_parameters.data.dict
        if a.kdf == "aes":
            sys.exit("KDBX 4 with AES-KDF: use --base")
        d["$UUID"].value = ARGON2ID if a.kdf == "argon2id" else ARGON2D
        d["M"].value = 1 << 20
        d["I"].value = 2
        d["P"].value = 2
        h.cipher_id.data = a.cipher
        h.encryption_iv.data = os.urandom(12 if a.cipher == "chacha20" else 16)
    # The header is rebuilt from its values, not copied from the bytes it was read from.
    del kp.kdbx.header["data"]
    kp.password = a.password
    kp.keyfile = a.keyfile
    if a.content == "full":
        fill(kp, a.ssh_key)
    kp.save(a.out)


main()
