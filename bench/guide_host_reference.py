#!/usr/bin/python3
"""The smallest native-messaging host that does what the guide host does for one hello while no
guide runs: read one frame, ask the guide socket, answer with one frame, end at end of input.
The reference for bench/GuideHostBench.cpp."""

import json
import os
import socket
import struct
import sys

NO_SESSION = {"type": "end", "v": 1, "reason": "noSession",
              "error": "Ostrel is not running a guide. Start one from Add account in Ostrel."}


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode("utf-8")
    return struct.pack("<I", len(body)) + body


def main():
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = stdin.read(4)
        if len(header) < 4:
            return 0
        message = json.loads(stdin.read(struct.unpack("<I", header)[0]))
        answer = None
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(os.environ["OSTREL_GUIDE_SOCKET"])
                s.sendall((json.dumps({"tool": "guide.message", "args": {"message": message}}) + "\n").encode())
                answer = json.loads(s.makefile().readline())
        except OSError:
            pass
        messages = json.loads(answer["text"])["messages"] if answer and answer.get("ok") else [NO_SESSION]
        for m in messages:
            stdout.write(frame(m))
        stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
