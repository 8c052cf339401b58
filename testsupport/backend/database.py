"""A private PostgreSQL for one stand-in: initdb into a folder, start it on a free port and a
socket in that folder, load the hosted project's pieces and the project's migrations, stop it.
PostgreSQL refuses to run as root, so as root every server command runs as the postgres user
on a folder that user owns."""

import contextlib
import json
import os
import pathlib
import pwd
import shutil
import socket
import subprocess

import psycopg2
import psycopg2.extensions
import psycopg2.pool
from psycopg2 import sql

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
REQUEST_ROLES = ("anon", "authenticated")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.data = self.folder / "data"
        self.sockets = self.folder / "s"
        self.log = self.folder / "postgres.log"
        self.port = None
        self.as_root = os.geteuid() == 0

    def _run(self, *command):
        prefix = ["runuser", "-u", "postgres", "--"] if self.as_root else []
        return subprocess.run(prefix + [str(c) for c in command], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def start(self):
        """Starts PostgreSQL on the folder, made first when it holds no database yet; true
        when it was made now (and so is empty)."""
        self.folder.mkdir(mode=0o700, exist_ok=True)
        self.sockets.mkdir(mode=0o700, exist_ok=True)
        if self.as_root:
            user = pwd.getpwnam("postgres")
            for path in (self.folder, self.sockets):
                os.chown(path, user.pw_uid, user.pw_gid)
        fresh = not (self.data / "PG_VERSION").exists()
        if fresh:
            done = self._run(PG_BIN / "initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                             "-E", "UTF8", "--locale=C", "-N")
            if done.returncode != 0:
                raise RuntimeError("initdb failed:\n" + done.stdout)
        last = ""
        for _ in range(5):
            self.port = _free_port()
            options = (f"-p {self.port} -k {self.sockets} -c listen_addresses=127.0.0.1 "
                       "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                       "-c max_connections=60 -c shared_buffers=16MB")
            done = self._run(PG_BIN / "pg_ctl", "-D", self.data, "-l", self.log, "-o", options,
                             "-w", "-t", "60", "start")
            if done.returncode == 0:
                return fresh
            last = done.stdout + (self.log.read_text() if self.log.exists() else "")
        raise RuntimeError("PostgreSQL did not start:\n" + last)

    def stop(self):
        if self.port is not None:
            # A clean stop (a checkpoint), so a folder started again has every committed row:
            # with commits unsynchronised, an immediate stop loses the last ones.
            self._run(PG_BIN / "pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")
            self.port = None

    def dsn(self):
        return f"host={self.sockets} port={self.port} user=postgres dbname=postgres"


class Database:
    """Connections to the stand-in's database. Each request runs in one transaction under
    the request role, with the request's claims where auth.uid() and the access rules read
    them; the stand-in's own bookkeeping runs as the owner, outside the rules."""

    def __init__(self, dsn):
        self.pool = psycopg2.pool.ThreadedConnectionPool(1, 40, dsn)

    def close(self):
        self.pool.closeall()

    def load(self, *files):
        with self.owner() as cursor:
            for path in files:
                cursor.execute(pathlib.Path(path).read_text())

    @contextlib.contextmanager
    def _transaction(self, claims):
        connection = self.pool.getconn()
        try:
            with connection.cursor() as cursor:
                if claims is not None:
                    role = claims.get("role", "anon")
                    if role not in REQUEST_ROLES:
                        raise ValueError("unknown request role")
                    cursor.execute(sql.SQL("set local role {}").format(sql.Identifier(role)))
                    cursor.execute("select set_config('request.jwt.claims', %s, true)",
                                   (json.dumps(claims),))
                yield cursor
            connection.commit()
        except BaseException:
            connection.rollback()
            raise
        finally:
            self.pool.putconn(connection)

    def owner(self):
        return self._transaction(None)

    def as_request(self, claims):
        return self._transaction(claims)


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
