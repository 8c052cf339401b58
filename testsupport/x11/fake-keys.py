#!/usr/bin/python3
"""Presses and releases a key on an X display through the XTEST extension, as a synthetic-input
tool would, speaking just enough of the X11 protocol itself so that the road it takes is the one
named: the display's socket path or its abstract socket.

usage: fake-keys.py NUMBER path|abstract

Prints "pressed" once the server took the key without an error, "no display: <why>" when the
socket could not be reached, "refused: <why>" when the server would not take it. The key is the
display's highest key code, which no keyboard map gives a symbol, so a test that presses it
disturbs no window on a display it shares with other tests.
"""
import socket
import struct
import sys

KEY_PRESS, KEY_RELEASE = 2, 3
QUERY_EXTENSION, GET_INPUT_FOCUS = 98, 43
XTEST_FAKE_INPUT = 2


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        piece = connection.recv(count - len(data))
        if not piece:
            raise OSError("the display hung up")
        data += piece
    return data


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def reply(connection):
    """The next reply or error, past any events."""
    while True:
        packet = read_exactly(connection, 32)
        if packet[0] == 0:
            return None, packet
        if packet[0] == 1:
            extra = struct.unpack_from("<I", packet, 4)[0] * 4
            return packet + read_exactly(connection, extra), None


def main():
    number, road = sys.argv[1], sys.argv[2]
    name = "/tmp/.X11-unix/X" + number
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(5)
    try:
        connection.connect(name if road == "path" else "\0" + name)
    except OSError as error:
        print("no display: " + (error.strerror or str(error)))
        return 1
    try:
        # Set-up without authorisation: little-endian, protocol 11.0.
        connection.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = read_exactly(connection, 8)
        body = read_exactly(connection, struct.unpack_from("<H", head, 6)[0] * 4)
        if head[0] != 1:
            print("refused: the display asked for authorisation")
            return 2
        highest_key = body[27]
        extension = b"XTEST"
        connection.sendall(struct.pack("<BxHHxx", QUERY_EXTENSION, 2 + len(padded(extension)) // 4, len(extension))
                           + padded(extension))
        answer, error = reply(connection)
        if answer is None or answer[8] == 0:
            print("refused: the display has no XTEST")
            return 2
        opcode = answer[9]
        for kind in (KEY_PRESS, KEY_RELEASE):
            connection.sendall(struct.pack("<BBHBBxxIIxxxxxxxxhhxxxxxxxB", opcode, XTEST_FAKE_INPUT, 9, kind,
                                           highest_key, 0, 0, 0, 0, 0))
        connection.sendall(struct.pack("<BxH", GET_INPUT_FOCUS, 1))
        answer, error = reply(connection)
        if answer is None:
            print("refused: error %d" % error[1])
            return 2
        print("pressed")
        return 0
    except OSError as error:
        print("no display: " + (error.strerror or str(error)))
        return 1


if __name__ == "__main__":
    sys.exit(main())
