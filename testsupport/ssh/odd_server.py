#!/usr/bin/python3
"""A small SSH server for the tests that must meet what OpenSSH's sshd never sends: extended
data of a type other than stderr (1) on a shell's, a command's and a forward's channel, and
requests without end. Any
user and any public key sign in. A fresh ECDSA host key each run. Prints "listening PORT" once
it accepts connections, on 127.0.0.1 only.

    shell:        "before", 3 MiB of type-2 data, "on stderr" on stderr, "after", exit 7
    exec:         "out", "err" on stderr, 3 MiB of type-2 data, exit 3
    exec "sink": reads to the client's end of file, then sends "COUNT SHA256", exit 0
    a shell on terminal type "sink": the same up to a byte 0x04 (the terminal has no end of file)
    exec "requests": global requests that want a reply, one after another, until the
                  connection ends (a server that asks without end and never reads the answers)
    direct-tcpip: 3 MiB of type-2 data, "forwarded", then its end of file
    direct-tcpip to port 10: reads to the client's end of file, then sends "COUNT SHA256"
    exec "oversize", and a shell on terminal type "oversize": "start", one data packet longer
                  than the client offered to take (35,000 bytes where libssh2 offers 32,768),
                  "end", exit 0
    direct-tcpip to port 11: 64 MiB in packets of the offered size, sent without waiting for
                  the client's window, then its end of file

Every channel's window is 1 GiB, far more than a sshd offers, so that only the client's own
limits hold back what it sends into a server that stops reading.
"""
import hashlib
import socket
import sys
import threading

import paramiko
from paramiko.common import cMSG_CHANNEL_DATA, cMSG_CHANNEL_EXTENDED_DATA, cMSG_GLOBAL_REQUEST

OTHER_TYPE = 2
# More than a channel's window (2 MiB): the server gets through it only if the client gives the
# window back as it drops the data.
JUNK = b"x" * (3 << 20)


def send_extended(channel, kind, data):
    while data:
        message = paramiko.Message()
        message.add_byte(cMSG_CHANNEL_EXTENDED_DATA)
        message.add_int(channel.remote_chanid)
        message.add_int(kind)
        sent = channel._send(data, message)
        if not sent:
            return
        data = data[sent:]


def send_unchecked(channel, data):
    """Channel data as one packet, whatever the client's window and packet size."""
    message = paramiko.Message()
    message.add_byte(cMSG_CHANNEL_DATA)
    message.add_int(channel.remote_chanid)
    message.add_string(data)
    channel.get_transport()._send_user_message(message)


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.kinds = {}
        self.sinks = {}
        self.lock = threading.Lock()

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        if kind != "session":
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        return paramiko.OPEN_SUCCEEDED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        with self.lock:
            self.kinds[chanid] = {10: "sink", 11: "flood"}.get(destination[1], "direct-tcpip")
        return paramiko.OPEN_SUCCEEDED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        if term in (b"sink", "sink", b"oversize", "oversize"):
            with self.lock:
                self.sinks[channel.get_id()] = term if isinstance(term, str) else term.decode()
        return True

    def check_channel_window_change_request(self, channel, width, height, pixelwidth, pixelheight):
        return True

    def check_channel_shell_request(self, channel):
        with self.lock:
            term = self.sinks.get(channel.get_id())
        bodies = {"sink": lambda c: sink(c, end=b"\x04", status=0), "oversize": oversize}
        self.start(channel, bodies.get(term, shell))
        return True

    def check_channel_exec_request(self, channel, command):
        bodies = {b"requests": requests, b"sink": lambda c: sink(c, status=0), b"oversize": oversize}
        self.start(channel, bodies.get(command, command_))
        return True

    def start(self, channel, body):
        threading.Thread(target=body, args=(channel,), daemon=True).start()


def finish(channel, status):
    channel.send_exit_status(status)
    channel.shutdown_write()
    channel.close()


def shell(channel):
    channel.sendall(b"before\r\n")
    send_extended(channel, OTHER_TYPE, JUNK)
    channel.sendall_stderr(b"on stderr\r\n")
    channel.sendall(b"after\r\n")
    finish(channel, 7)


def command_(channel):
    channel.sendall(b"out")
    channel.sendall_stderr(b"err")
    send_extended(channel, OTHER_TYPE, JUNK)
    finish(channel, 3)


def requests(channel):
    transport = channel.get_transport()
    message = paramiko.Message()
    message.add_byte(cMSG_GLOBAL_REQUEST)
    message.add_string("keepalive@openssh.com")
    message.add_boolean(True)
    while transport.is_active():
        transport._send_user_message(message)


def oversize(channel):
    channel.sendall(b"start")
    send_unchecked(channel, b"o" * 35000)
    channel.sendall(b"end")
    finish(channel, 0)


def flood(channel):
    packet = b"f" * 32768
    for _ in range((64 << 20) // len(packet)):
        if not channel.get_transport().is_active():
            return
        send_unchecked(channel, packet)
    channel.shutdown_write()
    channel.close()


def forward(channel):
    send_extended(channel, OTHER_TYPE, JUNK)
    channel.sendall(b"forwarded")
    channel.shutdown_write()
    # The client's end of file, then the close.
    while channel.recv(65536):
        pass
    channel.close()


def sink(channel, end=None, status=None):
    """Reads to the client's end of file, or on a terminal to the byte `end`, then answers."""
    digest = hashlib.sha256()
    count = 0
    while True:
        data = channel.recv(1 << 20)
        if not data:
            break
        ended = end is not None and data.endswith(end)
        if ended:
            data = data[:-len(end)]
        digest.update(data)
        count += len(data)
        if ended:
            break
    channel.sendall(b"%d %s" % (count, digest.hexdigest().encode()))
    if status is None:
        channel.shutdown_write()
        channel.close()
    else:
        finish(channel, status)


def serve(connection, host_key):
    transport = paramiko.Transport(connection, default_window_size=1 << 30)
    transport.add_server_key(host_key)
    server = Server()
    try:
        transport.start_server(server=server)
    except Exception:
        return
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue
        with server.lock:
            kind = server.kinds.get(channel.get_id())
        if kind in ("direct-tcpip", "sink", "flood"):
            body = {"direct-tcpip": forward, "sink": sink, "flood": flood}[kind]
            threading.Thread(target=body, args=(channel,), daemon=True).start()


def main():
    host_key = paramiko.ECDSAKey.generate()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("listening", listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, host_key), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
