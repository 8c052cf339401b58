#!/usr/bin/python3
"""Plays the browser for the guide's native host: starts the program as Chromium or Firefox
starts a native-messaging host, speaks the framing (4-byte little-endian length, then JSON)
on its standard input and output, and prints every frame it gets back as one line, then
"exit <status>".

usage: guide_browser.py SCRIPT PROGRAM ARG...

SCRIPT is a JSON list of steps:
  {"send": {...}}          one message as a frame
  {"raw": "hex"}           bytes as they are
  {"recv": n}              wait for n frames
  {"until": "type"}        wait for frames until one of this type has come
  {"close": true}          close the host's input
"""

import json
import struct
import subprocess
import sys


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(stream):
    header = read_exactly(stream, 4)
    if header is None:
        return None
    (length,) = struct.unpack("<I", header)
    body = read_exactly(stream, length)
    return None if body is None else json.loads(body.decode("utf-8"))


def show(frame):
    print(json.dumps(frame, separators=(",", ":")), flush=True)


def write(host, data):
    try:
        host.stdin.write(data)
        host.stdin.flush()
    except BrokenPipeError:
        pass  # the host has gone; what it said is still read below


def main():
    script = json.loads(sys.argv[1])
    host = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for step in script:
        if "send" in step:
            body = json.dumps(step["send"]).encode("utf-8")
            write(host, struct.pack("<I", len(body)) + body)
        elif "raw" in step:
            write(host, bytes.fromhex(step["raw"]))
        elif "recv" in step:
            for _ in range(step["recv"]):
                frame = read_frame(host.stdout)
                if frame is None:
                    break
                show(frame)
        elif "until" in step:
            while True:
                frame = read_frame(host.stdout)
                if frame is None:
                    break
                show(frame)
                if frame.get("type") == step["until"]:
                    break
        elif "close" in step:
            host.stdin.close()
    if not host.stdin.closed:
        try:
            host.stdin.close()
        except BrokenPipeError:
            pass
    while True:
        frame = read_frame(host.stdout)
        if frame is None:
            break
        show(frame)
    print("exit %d" % host.wait(), flush=True)


if __name__ == "__main__":
    main()
