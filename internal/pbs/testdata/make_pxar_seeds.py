#!/usr/bin/env python3
"""Writes the seed corpora of the pxar and file-list fuzz targets.

Independent of the client's code: the archive layout, SipHash-2-4 and the
blob framing are written out here from the format, so the seeds also check
the readers against a second writer. Run from this folder.
"""
import gzip
import hashlib
import hmac
import struct
import zlib

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

M = (1 << 64) - 1
K0, K1 = 0x83AC3F1CFBB450DB, 0xAA4F1B6879369FBD
ENTRY, FILENAME, PAYLOAD = 0xD5956474E588ACEF, 0x16701121063917B3, 0x28147A1B0B7C1A25
GOODBYE, TAIL, SYMLINK = 0x2FEC4FA642D5731D, 0xEF5EED5B753E1555, 0x664A6FB6830E0D6C
PLAIN_BLOB = bytes([66, 171, 56, 7, 190, 131, 112, 161])
ENCRYPTED_BLOB = bytes([123, 103, 133, 190, 34, 45, 76, 240])
LIST_KEY = b'F' * 32


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def siphash(m):
    v0, v1 = K0 ^ 0x736F6D6570736575, K1 ^ 0x646F72616E646F6D
    v2, v3 = K0 ^ 0x6C7967656E657261, K1 ^ 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & M; v1 = rotl(v1, 13) ^ v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & M; v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & M; v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & M; v1 = rotl(v1, 17) ^ v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    whole = len(m) // 8 * 8
    for i in range(0, whole, 8):
        w = struct.unpack('<Q', m[i:i + 8])[0]
        v3 ^= w
        v0, v1, v2, v3 = rnd(*rnd(v0, v1, v2, v3))
        v0 ^= w
    b = (len(m) << 56) & M | int.from_bytes(m[whole:], 'little')
    v3 ^= b
    v0, v1, v2, v3 = rnd(*rnd(v0, v1, v2, v3))
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(4):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def elem(t, body):
    return struct.pack('<QQ', t, 16 + len(body)) + body


def entry(mode, mtime=1700000000):
    return elem(ENTRY, struct.pack('<QQIIqII', mode, 0, 1000, 1000, mtime, 0, 0))


def bst(items):
    out = [None] * len(items)

    def step(a, e, slot):
        if not a:
            return
        p = 1 << e
        t = p + p // 2 - 1
        m = p - 1 if len(a) >= t else p - 1 - (t - len(a))
        out[slot] = a[m]
        step(a[:m], e - 1, 2 * slot + 1)
        step(a[m + 1:], e - 1, 2 * slot + 2)

    if items:
        step(items, len(items).bit_length() - 1, 0)
    return out


class Writer:
    def __init__(self):
        self.b = b''

    def dir(self, children, name=None):
        if name is not None:
            self.b += elem(FILENAME, name + b'\0')
        entry_pos = len(self.b)
        self.b += entry(0o40777)
        items = []
        for child in children:
            start = len(self.b)
            if isinstance(child[1], list):
                self.dir(child[1], child[0])
            else:
                self.b += elem(FILENAME, child[0] + b'\0') + entry(0o100777) + elem(PAYLOAD, child[1])
            items.append((siphash(child[0]), start, len(self.b) - start))
        gpos = len(self.b)
        size = 16 + 24 * (len(items) + 1)
        body = b''.join(struct.pack('<QQQ', h, gpos - s, n) for h, s, n in bst(sorted(items)))
        self.b += elem(GOODBYE, body + struct.pack('<QQQ', TAIL, gpos - entry_pos, size))
        return self.b


def archive(children):
    return Writer().dir(children)


def blob(payload):
    return PLAIN_BLOB + struct.pack('<I', zlib.crc32(payload)) + payload


def encrypted_blob(payload, key):
    """IV from HMAC-SHA256 of the data, so the same data seals the same."""
    iv = hmac.new(key, payload, hashlib.sha256).digest()[:16]
    sealed = AESGCM(key).encrypt(iv, payload, None)
    ct, tag = sealed[:-16], sealed[-16:]
    return ENCRYPTED_BLOB + struct.pack('<I', zlib.crc32(ct)) + iv + tag + ct


def put(folder, name, data):
    with open(f'{folder}/{name}', 'wb') as f:
        f.write(data)


A = 'fuzz-pxar'
put(A, 'empty', archive([]))
put(A, 'one-file', archive([(b'hello.txt', b'hello')]))
# Children in byte order of their names, as the format wants them.
nested = archive([(b'docs', [(b'a.txt', b'alpha'), (b'empty', b''), (b'sub', [])]),
                  (b'gr\xc3\xbc\xc3\x9fe', b'utf-8'), (b'line\nbreak', b'nl'), (b'top', b'x' * 300)])
put(A, 'nested', nested)
put(A, 'truncated', nested[:len(nested) - 100])
put(A, 'dotdot-name', archive([(b'..', b'escape')]))
put(A, 'slash-name', archive([(b'a/b', b'escape')]))
deep = []
for _ in range(40):
    deep = [(b'd', deep)]
put(A, 'deep', archive(deep))
put(A, 'symlink', entry(0o40777) + elem(FILENAME, b'link\0') + entry(0o120777) + elem(SYMLINK, b'/etc\0'))
put(A, 'huge-name', entry(0o40777) + struct.pack('<QQ', FILENAME, 1 << 40) + b'abc')

L = 'fuzz-filelist'
listing = (b'[{"Path":"/docs","IsDir":true,"Size":0},'
           b'{"Path":"/docs/a.txt","IsDir":false,"Size":5,"Off":146,"Len":5},'
           b'{"Path":"/docs/empty","IsDir":false,"Size":0,"Off":300},'
           b'{"Path":"/\\u003c\\u0026\\u003e","IsDir":false,"Size":1,"Off":400,"Len":1}]\n')
put(L, 'blob', b'\x00' + blob(gzip.compress(listing)))
put(L, 'blob-null', b'\x00' + blob(gzip.compress(b'null\n')))
# gzip with a fixed time stamp: the sealed seed stays the same on every run.
put(L, 'blob-encrypted', b'\x03' + encrypted_blob(gzip.compress(listing, mtime=0), LIST_KEY))
put(L, 'gzip', b'\x01' + gzip.compress(listing))
put(L, 'json', b'\x02' + listing)
put(L, 'json-overflow', b'\x02[{"Path":"/a","Off":18446744073709551615,"Len":1}]')
put(L, 'json-deep', b'\x02' + b'[' * 600 + b']' * 600)
put(L, 'json-object', b'\x02{"Path":"/a"}')
