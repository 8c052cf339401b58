"""A phone for tests: it plays the phone's side of the phone channel over the relay tables of
the backend stand-in, written from the channel's wire rules alone (the row, the sealed body
with its keys, nonce and associated data, the counters, the inner messages), so that a wrong
choice on the computer's side fails end to end.

Started by testsupport/PhoneSimulator.cpp under Debian's /usr/bin/python3 (python3-nacl). It
signs in to the stand-in as the account it is given, prints one JSON line per event, and reads
one JSON command per line on standard input until "quit" or the end of its input.

The pairing goes commitment first, as docs/phone-pairing.md describes: the phone asks without a
key, the computer commits to its key and a nonce, the phone gives its own, the computer reveals,
and the phone shows a number only when the reveal opens the commitment.

Commands ("cmd"), each answered by one event line:
  pair      {pair_id, pc_public}: make this phone's key pair for that pair and derive the keys in
            the phone's role (a pair made without the exchange); answers {phone_public, confirm}.
  send      {t, body?, v?, id?}: seal an inner message (the head and the body's members)
            into a "p2d" row; answers {counter, id, row}.
  hostile   {kind}: a row a hostile relay (or an outdated phone) could write: "replay" (a ping's
            row twice), "old_counter" (two pings sealed properly under one counter), "copy" (the
            last row's sealed text under a higher counter), "wrong_direction" (the last frame
            read from the computer moved into a "p2d" row), "bad_base64", "newer" (a message of
            version 2); answers {counter, rows}. The computer reads only counters above the
            last it took, so the two rows of "replay" and "old_counter" go in with one insert
            and reach it in one read.
  await     {t, timeout_ms}: reads "d2p" frames until one of type t is there; answers {message,
            counter} or {timeout: true}. Every frame read is opened, checked for a rising
            counter and deleted; a frame that fails goes to the problems list.
  inbox     {}: every frame read and not yet taken by await, oldest first.
  rows      {}: how many "p2d" rows of the pair are still in the table.
  problems  {}: what went wrong with the computer's frames.
  request   {pc_device_id, name?, info?, expires_in_ms?, older?}: a pending pairing request
            row addressed to that computer; with older true, in the older form (the phone's key
            in the request, no pairing version); answers {request_id}.
  offered   {timeout_ms}: plays the exchange: waits until the computer has committed, writes a
            fresh key and nonce of this phone, waits until the computer has revealed, checks
            the reveal against the commitment and derives the keys and the number in the
            phone's role; answers {sas, pc_public}, {refused: why} when the reveal does not
            open the commitment, or {timeout: true}.
  answered  {timeout_ms}: waits until the request is "allowed" or "denied"; an allowed one must
            carry the confirm code of these keys, after which its id is this phone's pair;
            answers {status, confirm_ok} or {timeout: true}.
  revoke    {}: marks this phone's pair row revoked, as the phone does when it unpairs.
  quit
"""

import argparse
import base64
import hashlib
import hmac
import json
import sys
import time
import urllib.error
import urllib.request
import uuid

from nacl import bindings, utils

# The channel's constants, as both ends use them.
LABEL = b"ostrel-phone-v1"
KEYS_INFO = b"ostrel-phone-v1 keys"
CONFIRM_LABEL = b"ostrel-ph-v1"
COMMIT_LABEL = b"ostrel-pair-v2 commit"
NUMBER_LABEL = b"ostrel-pair-v2 number"
PAIRING_VERSION = 2
P2D, D2P = 1, 2


def commitment(pair_id, pc_public, pc_nonce):
    return hashlib.sha256(COMMIT_LABEL + b"\x00" + uuid.UUID(pair_id).bytes + pc_public + pc_nonce).digest()


def pairing_number(pair_id, phone_public, pc_public, phone_nonce, pc_nonce):
    digest = hashlib.sha256(NUMBER_LABEL + b"\x00" + uuid.UUID(pair_id).bytes + phone_public + pc_public
                            + phone_nonce + pc_nonce).digest()
    return "%06d" % (int.from_bytes(digest[:8], "big") % 1000000)


def hkdf(ikm, salt, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def nonce(counter):
    return b"\x00" * 4 + counter.to_bytes(8, "big")


class Keys:
    def __init__(self, pair_id, shared, phone_public, pc_public):
        self.pair_bytes = uuid.UUID(pair_id).bytes
        transcript = hashlib.sha256(LABEL + b"\x00" + self.pair_bytes + phone_public + pc_public).digest()
        material = hkdf(shared, transcript, KEYS_INFO, 64)
        self.p2d, self.d2p = material[:32], material[32:]
        self.confirm = hmac.new(self.d2p, CONFIRM_LABEL + self.pair_bytes, hashlib.sha256).digest()[:16]

    def aad(self, direction):
        return self.pair_bytes + bytes([direction])

    def seal(self, direction, counter, plaintext):
        key = self.p2d if direction == P2D else self.d2p
        return bindings.crypto_aead_chacha20poly1305_ietf_encrypt(plaintext, self.aad(direction), nonce(counter), key)

    def open(self, direction, counter, sealed):
        key = self.p2d if direction == P2D else self.d2p
        return bindings.crypto_aead_chacha20poly1305_ietf_decrypt(sealed, self.aad(direction), nonce(counter), key)


class Relay:
    def __init__(self, url, key, email, password):
        self.url, self.key = url.rstrip("/"), key
        answer = self.call("POST", "/auth/v1/token?grant_type=password", {"email": email, "password": password},
                           token=key)
        self.token = answer["access_token"]

    def call(self, method, path, body=None, token=None, prefer=None):
        headers = {"apikey": self.key, "Authorization": "Bearer " + (token or self.token),
                   "Content-Type": "application/json"}
        if prefer:
            headers["Prefer"] = prefer
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        with urllib.request.urlopen(request, timeout=30) as response:
            text = response.read().decode()
            return json.loads(text) if text.strip() else None

    def insert(self, rows):
        return [row["id"] for row in self.call("POST", "/rest/v1/phone_messages", rows, prefer="return=representation")]


class Phone:
    def __init__(self, relay):
        self.relay = relay
        self.pair_id = None
        self.keys = None
        self.last_out = 0
        self.last_in = -1
        self.last_row = None
        self.last_read = None
        self.inbox = []
        self.problems = []

    def pair(self, command):
        private = utils.random(32)
        public = bindings.crypto_scalarmult_base(private)
        pc_public = base64.b64decode(command["pc_public"], validate=True)
        shared = bindings.crypto_scalarmult(private, pc_public)
        self.pair_id = str(uuid.UUID(command["pair_id"]))
        self.keys = Keys(self.pair_id, shared, public, pc_public)
        return {"phone_public": base64.b64encode(public).decode(), "confirm": self.keys.confirm.hex()}

    def request(self, command):
        # A fresh key and nonce for every request; the key goes out only after the computer's
        # commitment (in the older form, with the request itself).
        self.request_private = utils.random(32)
        self.request_public = bindings.crypto_scalarmult_base(self.request_private)
        self.request_nonce = utils.random(32)
        self.request_keys = None
        expires = time.time() + command.get("expires_in_ms", 300000) / 1000
        row = {"pc_device_id": command["pc_device_id"], "phone_device_id": str(uuid.uuid4()),
               "phone_name": command.get("name", "Simulated phone"), "phone_info": command.get("info", ""),
               "status": "pending",
               "expires_at": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(expires)) + ".%03dZ" % (int(expires * 1000) % 1000)}
        if command.get("older"):
            row["phone_pub"] = base64.b64encode(self.request_public).decode()
        else:
            row["pairing_version"] = PAIRING_VERSION
        answer = self.relay.call("POST", "/rest/v1/phone_pair_requests", row, prefer="return=representation")
        self.request_id = answer[0]["id"]
        return {"request_id": self.request_id}

    def request_row(self):
        rows = self.relay.call("GET", "/rest/v1/phone_pair_requests?select=*&id=eq." + self.request_id)
        return rows[0] if rows else {}

    def wait_for(self, command, done):
        deadline = time.monotonic() + command.get("timeout_ms", 10000) / 1000
        while True:
            row = self.request_row()
            if done(row):
                return row
            if time.monotonic() > deadline:
                return None
            # The relay has no push: look again shortly, within the deadline.
            time.sleep(0.05)

    def offered(self, command):
        deadline = time.monotonic() + command.get("timeout_ms", 10000) / 1000

        def until(done):
            return self.wait_for({"timeout_ms": max(0, deadline - time.monotonic()) * 1000}, done)

        row = until(lambda r: r.get("status") != "pending")
        if row is None:
            return {"timeout": True}
        if row.get("status") != "committed":
            return {"refused": "the request went to %r before any commitment" % row.get("status")}
        # The commitment is read once and kept; whatever the row says later does not change it.
        commit = row.get("pc_commit") or ""
        self.relay.call("PATCH", "/rest/v1/phone_pair_requests?id=eq.%s&status=eq.committed" % self.request_id,
                        {"phone_pub": base64.b64encode(self.request_public).decode(),
                         "phone_nonce": base64.b64encode(self.request_nonce).decode(), "status": "keyed"})
        row = until(lambda r: r.get("status") in ("offered", "allowed", "denied") and r.get("pc_pub"))
        if row is None:
            return {"timeout": True}
        pc_public = base64.b64decode(row["pc_pub"], validate=True)
        pc_nonce = base64.b64decode(row.get("pc_nonce") or "", validate=True)
        if len(pc_public) != 32 or len(pc_nonce) != 32 or not hmac.compare_digest(
                commitment(self.request_id, pc_public, pc_nonce).hex(), commit):
            self.problems.append("the computer's reveal does not open its commitment")
            return {"refused": "the reveal does not open the commitment"}
        shared = bindings.crypto_scalarmult(self.request_private, pc_public)
        self.request_keys = Keys(self.request_id, shared, self.request_public, pc_public)
        sas = pairing_number(self.request_id, self.request_public, pc_public, self.request_nonce, pc_nonce)
        return {"sas": sas, "pc_public": row["pc_pub"]}

    def answered(self, command):
        row = self.wait_for(command, lambda r: r.get("status") in ("allowed", "denied"))
        if row is None:
            return {"timeout": True}
        confirm_ok = False
        if row["status"] == "allowed" and self.request_keys is None:
            self.problems.append("allowed before the exchange ended")
        elif row["status"] == "allowed":
            confirm_ok = hmac.compare_digest(row.get("confirm") or "", self.request_keys.confirm.hex())
            if confirm_ok:
                self.pair_id, self.keys = str(uuid.UUID(self.request_id)), self.request_keys
            else:
                self.problems.append("the confirm code %r does not match" % row.get("confirm"))
        return {"status": row["status"], "confirm_ok": confirm_ok}

    def revoke(self, command):
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        self.relay.call("PATCH", "/rest/v1/phone_pairs?pair_id=eq." + self.pair_id, {"revoked_at": stamp})
        return {}

    def next_counter(self):
        self.last_out = max(int(time.time() * 1000), self.last_out + 1)
        return self.last_out

    def message(self, command):
        inner = {"v": command.get("v", 1), "t": command["t"], "id": command.get("id", str(uuid.uuid4())),
                 "ts": int(time.time() * 1000)}
        inner.update(command.get("body", {}))
        return inner

    def row(self, counter, sealed_text):
        self.last_row = {"pair_id": self.pair_id, "dir": "p2d", "counter": counter, "sealed": sealed_text}
        return self.last_row

    def sealed(self, command, counter):
        inner = self.message(command)
        plaintext = json.dumps(inner, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        return inner["id"], base64.b64encode(self.keys.seal(P2D, counter, plaintext)).decode()

    def send(self, command):
        counter = self.next_counter()
        message_id, sealed = self.sealed(command, counter)
        return {"counter": counter, "id": message_id, "row": self.relay.insert([self.row(counter, sealed)])[0]}

    def hostile(self, command):
        kind = command["kind"]
        counter = self.next_counter()
        if kind == "replay":
            row = self.row(counter, self.sealed({"t": "ping"}, counter)[1])
            rows = [row, dict(row)]
        elif kind == "old_counter":
            rows = [self.row(counter, self.sealed({"t": "ping"}, counter)[1]),
                    self.row(counter, self.sealed({"t": "ping"}, counter)[1])]
        elif kind == "copy":
            rows = [self.row(counter, self.last_row["sealed"])]
        elif kind == "wrong_direction":
            counter, sealed = self.last_read
            self.last_out = max(self.last_out, counter)
            rows = [self.row(counter, sealed)]
        elif kind == "bad_base64":
            rows = [self.row(counter, "not*base64!")]
        elif kind == "newer":
            rows = [self.row(counter, self.sealed({"t": "ping", "v": 2}, counter)[1])]
        else:
            raise ValueError("unknown kind " + kind)
        return {"counter": counter, "rows": self.relay.insert(rows)}

    def read(self):
        rows = self.relay.call(
            "GET", "/rest/v1/phone_messages?select=id,pair_id,dir,counter,sealed&pair_id=eq." + self.pair_id
            + "&dir=eq.d2p&counter=gt." + str(self.last_in) + "&order=counter.asc&limit=50")
        for row in rows:
            counter = row["counter"]
            self.relay.call("DELETE", "/rest/v1/phone_messages?id=eq." + str(row["id"]))
            try:
                plaintext = self.keys.open(D2P, counter, base64.b64decode(row["sealed"], validate=True))
            except Exception as error:
                self.problems.append("frame %d did not open: %s" % (counter, type(error).__name__))
                continue
            if counter <= self.last_in:
                self.problems.append("frame %d does not rise above %d" % (counter, self.last_in))
                continue
            self.last_in = counter
            self.last_read = (counter, row["sealed"])
            message = json.loads(plaintext.decode())
            if len(plaintext) > 8192 or message.get("v") != 1:
                self.problems.append("frame %d holds a bad message: %s" % (counter, plaintext[:200]))
            self.inbox.append({"counter": counter, "message": message})

    def await_(self, command):
        deadline = time.monotonic() + command.get("timeout_ms", 10000) / 1000
        while True:
            for i, entry in enumerate(self.inbox):
                if entry["message"].get("t") == command["t"]:
                    return self.inbox.pop(i)
            if time.monotonic() > deadline:
                return {"timeout": True, "inbox": [e["message"].get("t") for e in self.inbox]}
            self.read()
            # The relay has no push: look again shortly, within the deadline.
            time.sleep(0.05)

    def rows(self):
        rows = self.relay.call("GET", "/rest/v1/phone_messages?select=id&pair_id=eq." + self.pair_id + "&dir=eq.p2d")
        return {"rows": len(rows)}


def main():
    parser = argparse.ArgumentParser()
    for name in ("--url", "--key", "--email", "--password"):
        parser.add_argument(name, required=True)
    arguments = parser.parse_args()

    def say(event, **members):
        print(json.dumps(dict(event=event, **members)), flush=True)

    try:
        phone = Phone(Relay(arguments.url, arguments.key, arguments.email, arguments.password))
    except Exception as error:
        say("failed", message="%s: %s" % (type(error).__name__, error))
        return
    say("ready")
    handlers = {"pair": phone.pair, "send": phone.send, "hostile": phone.hostile, "await": phone.await_,
                "inbox": lambda c: {"frames": phone.inbox}, "rows": lambda c: phone.rows(),
                "problems": lambda c: {"problems": phone.problems}, "request": phone.request,
                "offered": phone.offered, "answered": phone.answered, "revoke": phone.revoke}
    for line in sys.stdin:
        if not line.strip():
            continue
        command = json.loads(line)
        if command["cmd"] == "quit":
            break
        try:
            say(command["cmd"], **handlers[command["cmd"]](command))
        except urllib.error.HTTPError as error:
            say("error", message="HTTP %d: %s" % (error.code, error.read().decode(errors="replace")))
        except Exception as error:
            say("error", message="%s: %s" % (type(error).__name__, error))


if __name__ == "__main__":
    main()
