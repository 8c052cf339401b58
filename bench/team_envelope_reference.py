"""The reference for the team audit benchmark: python3-cryptography building the same event
envelope (a fresh AES-256-GCM key and nonce, RSA-OAEP SHA-256 to the same RSA-3072 key, the
compact JSON text) for the same payload, N times. Prints seconds per event, median and p99."""

import base64
import json
import os
import sys
import time
import uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None)

spki_path, payload_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
key = serialization.load_der_public_key(base64.b64decode(open(spki_path).read()))
payload = open(payload_path, "rb").read()
org = str(uuid.uuid4())
times = []
for _ in range(count):
    start = time.perf_counter()
    dek, nonce = os.urandom(32), os.urandom(12)
    aad = f"ostrel-event-v1|{org}|{uuid.uuid4()}|ai.command".encode()
    envelope = json.dumps({"v": 1, "alg": "RSA-OAEP-3072-SHA256+A256GCM", "epoch": 1, "kid": "k",
                           "ek": base64.b64encode(key.encrypt(dek, OAEP)).decode(),
                           "iv": base64.b64encode(nonce).decode(),
                           "ct": base64.b64encode(AESGCM(dek).encrypt(nonce, payload, aad)).decode()},
                          separators=(",", ":"))
    times.append(time.perf_counter() - start)
times.sort()
print(f"{times[len(times) // 2]:.9f} {times[int(len(times) * 0.99)]:.9f}")
