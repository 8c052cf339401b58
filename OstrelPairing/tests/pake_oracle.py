#!/usr/bin/python3
# An independent computation of the vault copy's key exchange, key schedule and sealing, from
# the same inputs the C++ side used, with Python's own integers, hashlib, hmac and PyNaCl.
# Reads a JSON file of inputs (argv[1]) and prints a JSON object of the values it computed.
import hashlib
import hmac
import json
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

LABEL = b"ostrel-lanvault-v1"
ACCOUNT_LABEL = LABEL + b" account"
TRANSCRIPT_LABEL = LABEL + b" transcript"
KEY_LABEL = LABEL + b" key "
CONFIRM_D = LABEL + b" confirm D"
CONFIRM_O = LABEL + b" confirm O"
ORIGIN_ID = b"ostrel-origin"
DESTINATION_ID = b"ostrel-destination"

inputs = json.load(open(sys.argv[1]))
P = int(inputs["p"], 16)
Q = int(inputs["q"], 16)
G = int(inputs["g"], 16)


def fixed(x, width):
    return x.to_bytes(width, "big")


def minimal(x):
    return x.to_bytes(max(1, (x.bit_length() + 7) // 8), "big")


def be32(n):
    return n.to_bytes(4, "big")


def reduce_digest(digest):
    h = int.from_bytes(digest, "big")
    if digest[0] & 0x80:
        h -= 1 << 256
    return h % Q


def challenge(g, gv, gx, ident):
    data = b"".join(be32(len(minimal(v))) + minimal(v) for v in (g, gv, gx)) + be32(len(ident)) + ident
    return reduce_digest(hashlib.sha256(data).digest())


class Side:
    def __init__(self, me, them, pin, numbers):
        self.me, self.them = me, them
        self.s = int.from_bytes(pin.encode(), "big") % Q
        self.numbers = [int(n, 16) for n in numbers]

    def draw(self):
        return self.numbers.pop(0) if self.numbers else 1

    def prove(self, base, x, gx):
        v = self.draw()
        gv = pow(base, v, P)
        c = challenge(base, gv, gx, self.me)
        return gv, (v - x * c) % Q

    def verify(self, base, gx, gv, r):
        assert 1 <= gx <= P - 1 and r < Q and pow(gx, Q, P) == 1
        c = challenge(base, gv, gx, self.them)
        assert pow(base, r, P) * pow(gx, c, P) % P == gv

    def round1(self):
        self.x1, self.x2 = self.draw(), self.draw()
        self.gx1, self.gx2 = pow(G, self.x1, P), pow(G, self.x2, P)
        gv1, r1 = self.prove(G, self.x1, self.gx1)
        gv2, r2 = self.prove(G, self.x2, self.gx2)
        return (b"\x10" + fixed(self.gx1, 384) + fixed(self.gx2, 384) + fixed(gv1, 384) + fixed(r1, 32)
                + fixed(gv2, 384) + fixed(r2, 32))

    def take1(self, m):
        ints = [int.from_bytes(m[a:a + w], "big") for a, w in ((1, 384), (385, 384), (769, 384), (1153, 32), (1185, 384), (1569, 32))]
        self.gx3, self.gx4 = ints[0], ints[1]
        self.verify(G, ints[0], ints[2], ints[3])
        self.verify(G, ints[1], ints[4], ints[5])
        assert self.gx4 != 1

    def round2(self):
        base = self.gx1 * self.gx3 * self.gx4 % P
        self.x2s = self.x2 * self.s % Q
        a = pow(base, self.x2s, P)
        gv, r = self.prove(base, self.x2s, a)
        return b"\x11" + fixed(a, 384) + fixed(gv, 384) + fixed(r, 32)

    def take2(self, m):
        b, gv, r = (int.from_bytes(m[a:a + w], "big") for a, w in ((1, 384), (385, 384), (769, 32)))
        self.verify(self.gx1 * self.gx2 * self.gx3 % P, b, gv, r)
        self.b = b

    def k(self):
        return fixed(pow(self.b * pow(self.gx4, Q - self.x2s, P) % P, self.x2, P), 384)


def name_bytes(name):
    raw = name.encode()
    if len(raw) <= 64:
        return raw
    cut = 64
    while cut > 0 and raw[cut] & 0xC0 == 0x80:
        cut -= 1
    return raw[:cut]


account = inputs["account"].strip().lower().encode()
d_nonce = bytes.fromhex(inputs["destinationNonce"])
o_nonce = bytes.fromhex(inputs["originNonce"])
tag = bytes.fromhex(inputs["tag"]) if inputs["tag"] else bytes(8)
account_tag = hmac.new(account, ACCOUNT_LABEL + d_nonce, hashlib.sha256).digest()
d_name, o_name = name_bytes(inputs["destinationName"]), name_bytes(inputs["originName"])
hello = b"\x01\x01" + tag + d_nonce + account_tag + bytes([len(d_name)]) + d_name
hello_ok = b"\x02\x01" + o_nonce + bytes([len(o_name)]) + o_name

origin = Side(ORIGIN_ID, DESTINATION_ID, inputs["origin"]["pin"], inputs["origin"]["numbers"])
destination = Side(DESTINATION_ID, ORIGIN_ID, inputs["destination"]["pin"], inputs["destination"]["numbers"])
d1 = destination.round1()
o1 = origin.round1()
destination.take1(o1)
d2 = destination.round2()
origin.take1(d1)
o2 = origin.round2()
origin.take2(d2)
destination.take2(o2)
dk, ok = destination.k(), origin.k()

transcript = hashlib.sha256(TRANSCRIPT_LABEL + b"".join(be32(len(p)) + p for p in (hello, hello_ok, d1, o1, d2, o2))).digest()
prk = hmac.new(transcript, dk, hashlib.sha256).digest()


def expand(direction):
    info = KEY_LABEL + direction + b"\x00" + len(account).to_bytes(2, "big") + account + b"\x01"
    return hmac.new(prk, info, hashlib.sha256).digest()


frame = inputs["frame"]
key = bytes.fromhex(frame["key"])
body = bytes.fromhex(frame["body"])
nonce = bytes(16) + frame["counter"].to_bytes(8, "big")
plain = crypto_aead_xchacha20poly1305_ietf_decrypt(body, be32(len(body)), nonce, key)

json.dump({
    "hello": hello.hex(), "helloOk": hello_ok.hex(),
    "destinationRound1": d1.hex(), "originRound1": o1.hex(),
    "destinationRound2": d2.hex(), "originRound2": o2.hex(),
    "destinationK": dk.hex(), "originK": ok.hex(),
    "transcript": transcript.hex(), "d2o": expand(b"d2o").hex(), "o2d": expand(b"o2d").hex(),
    "confirmD": hashlib.sha256(CONFIRM_D + transcript).digest().hex(),
    "confirmO": hashlib.sha256(CONFIRM_O + transcript).digest().hex(),
    "reduced": [format(reduce_digest(bytes.fromhex(d)), "x") for d in inputs["digests"]],
    "openedType": plain[0], "openedPayload": plain[1:].hex(),
}, sys.stdout)
