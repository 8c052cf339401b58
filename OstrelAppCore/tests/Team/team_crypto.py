"""An independent implementation of the team formats, for the tests: it opens what our code
sealed and seals and signs what our code must open and verify. Runs under Debian's
/usr/bin/python3 with python3-cryptography. Arguments are files holding the texts, so
nothing secret appears on a command line; results go to standard output."""

import base64
import gzip
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)


def text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def private_key(path):
    return serialization.load_der_private_key(base64.b64decode(text(path)), password=None)


def public_key(path):
    return serialization.load_der_public_key(base64.b64decode(text(path)))


def open_envelope(key_path, envelope_path, aad):
    envelope = json.loads(text(envelope_path))
    assert envelope["v"] == 1 and envelope["alg"] == "RSA-OAEP-3072-SHA256+A256GCM"
    dek = private_key(key_path).decrypt(base64.b64decode(envelope["ek"]), OAEP)
    assert len(dek) == 32
    return AESGCM(dek).decrypt(base64.b64decode(envelope["iv"]), base64.b64decode(envelope["ct"]), aad)


def chunk_nonce(index):
    return bytes(8) + (index & 0xFFFFFFFF).to_bytes(4, "big")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    out = sys.stdout.buffer
    if command == "open-event":            # key org event kind envelope
        key, org, event, kind, envelope = args
        aad = f"ostrel-event-v1|{org}|{event}|{text(kind)}".encode()
        out.write(open_envelope(key, envelope, aad))
    elif command == "open-key":            # key envelope: the data key in hex
        key, envelope = args
        found = json.loads(text(envelope))
        assert "iv" not in found and "ct" not in found
        out.write(private_key(key).decrypt(base64.b64decode(found["ek"]), OAEP).hex().encode())
    elif command == "open-chunk":          # dek-hex org recording index chunk: gunzipped text
        dek, org, recording, index, chunk = args
        with open(chunk, "rb") as f:
            sealed = f.read()
        aad = f"ostrel-chunk-v1|{org}|{recording}|{index}".encode()
        plain = AESGCM(bytes.fromhex(text(dek))).decrypt(chunk_nonce(int(index)), sealed, aad)
        out.write(gzip.decompress(plain))
    elif command == "seal-event":          # spki org event kind payload: an envelope
        spki, org, event, kind, payload = args
        dek, nonce = os.urandom(32), os.urandom(12)
        aad = f"ostrel-event-v1|{org}|{event}|{text(kind)}".encode()
        envelope = {"v": 1, "alg": "RSA-OAEP-3072-SHA256+A256GCM", "epoch": 3, "kid": "py",
                    "ek": base64.b64encode(public_key(spki).encrypt(dek, OAEP)).decode(),
                    "iv": base64.b64encode(nonce).decode(),
                    "ct": base64.b64encode(AESGCM(dek).encrypt(nonce, text(payload).encode(), aad)).decode()}
        out.write(json.dumps(envelope, separators=(",", ":")).encode())
    elif command == "rsa-pair":            # a new RSA-3072 key: SPKI line, PKCS#8 line
        key = rsa.generate_private_key(public_exponent=65537, key_size=3072)
        spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption())
        out.write(base64.b64encode(spki) + b"\n" + base64.b64encode(pkcs8) + b"\n")
    elif command == "p256-pair":           # SPKI line, PKCS#8 line
        key = ec.generate_private_key(ec.SECP256R1())
        spki = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption())
        out.write(base64.b64encode(spki) + b"\n" + base64.b64encode(pkcs8) + b"\n")
    elif command in ("sign", "sign-der"):  # pkcs8 text: base64 of the raw (or DER) signature
        key, message = args
        der = private_key(key).sign(text(message).encode(), ec.ECDSA(hashes.SHA256()))
        if command == "sign":
            r, s = decode_dss_signature(der)
            der = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        out.write(base64.b64encode(der))
    elif command == "verify":              # spki text signature: "ok" or "bad"
        key, message, signature = args
        raw = base64.b64decode(text(signature))
        der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        try:
            public_key(key).verify(der, text(message).encode(), ec.ECDSA(hashes.SHA256()))
            out.write(b"ok")
        except Exception:
            out.write(b"bad")
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
