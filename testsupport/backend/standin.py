"""A loopback stand-in for the hosted backend, for tests: a private PostgreSQL loaded with the
project's migrations, behind an HTTP server on 127.0.0.1 that speaks the subset of the hosted
interfaces the client uses (auth, REST tables and procedures, storage, the realtime socket). Every request must carry
the publishable key; the signed-in user of each request reaches PostgreSQL as its claims, so the
row-level access rules run for real.

Started by testsupport/Backend.cpp under Debian's /usr/bin/python3. It prints "ready <port>"
once it answers, and ends when its standard input closes (the test process went away) or on
SIGTERM, stopping PostgreSQL on the way out. The lines "pause" and "resume" on its standard
input stop and start its listener (answered "paused" and "resumed"), for tests of an outage. Test controls live under /__standin/ and need the
admin key given on the command line."""

import argparse
import asyncio
import base64
import datetime
import decimal
import json
import uuid
import pathlib
import secrets
import signal
import sys

from aiohttp import web

import auth
import database
import flows
import mfa
import realtime
import rest
import storage

HERE = pathlib.Path(__file__).resolve().parent


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True,
                        help="the database's folder: made when it does not exist, used again when it holds one")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (any free one by default)")
    parser.add_argument("--migrations", required=True)
    parser.add_argument("--publishable-key", required=True)
    parser.add_argument("--admin-key", required=True)
    return parser.parse_args()


class StandIn:
    def __init__(self, db, dsn, publishable_key, admin_key):
        self.db_dsn = dsn
        self.db = db
        self.publishable_key = publishable_key
        self.admin_key = admin_key
        self.settings = {"expires_in": 3600, "autoconfirm": True, "refresh_delay_ms": 0, "exchange_delay_ms": 0,
                         "hold_refresh_until_logout": False, "hold_refresh": False,
                         # The hosted service's refresh-token reuse interval.
                         "refresh_reuse_seconds": 10,
                         # Provider switches of the settings answer, and the passkeys' relying party.
                         "providers": {}, "rp_id": "ostrel.invalid", "origin": "https://ostrel.invalid",
                         "passkey_allow_credentials": False}
        self.requests = []
        self.tokens = auth.Tokens(secrets.token_bytes(32))
        self.auth = auth.Auth(db, self.tokens, self.settings, self.requests)
        self.mfa = mfa.Mfa(self.auth, self.settings)
        self.flows = flows.Flows(self.auth, self.settings)
        self.rest = rest.Rest(db, self.claims_of, self.requests)
        self.storage = storage.Storage(db, self.claims_of)
        self.realtime = realtime.Realtime(db, dsn, self.tokens, publishable_key)

    def claims_of(self, request):
        """The claims a request runs with: anon without a user token, else the token's."""
        header = request.headers.get("Authorization", "")
        token = header[len("Bearer "):] if header.startswith("Bearer ") else ""
        if not token or token == self.publishable_key:
            return {"role": "anon"}, None
        claims, problem = self.tokens.verify(token)
        if claims is None:
            code, message = ("PGRST303", "JWT expired") if problem == "expired" else ("PGRST301", "JWT invalid")
            return None, web.json_response({"code": code, "details": None, "hint": None, "message": message},
                                           status=401)
        return claims, None

    @web.middleware
    async def gate(self, request, handler):
        if request.path.startswith("/__standin/"):
            if request.headers.get("x-standin-admin") != self.admin_key:
                return web.json_response({"message": "admin key needed"}, status=403)
            return await handler(request)
        body = await request.read()
        self.requests.append({
            "method": request.method, "path": request.path, "query": request.query_string,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        browser = request.method == "GET" and request.path in flows.Flows.BROWSER_PATHS
        # The realtime socket carries its key in the address; it checks it itself.
        socket = request.path == "/realtime/v1/websocket"
        if not browser and not socket and request.headers.get("apikey") != self.publishable_key:
            return web.json_response({"message": "Invalid API key",
                                      "hint": "Double check your publishable API key."}, status=401)
        try:
            return await handler(request)
        except json.JSONDecodeError:
            return web.json_response({"code": 400, "error_code": "bad_json",
                                      "msg": "Could not parse request body as JSON"}, status=400)
        except web.HTTPException as error:
            if error.status not in (404, 405):
                raise
            return self.unknown_route(request, error.status)

    @staticmethod
    def unknown_route(request, status):
        """A path or method no route has, answered in JSON the way each hosted service does."""
        path = request.path
        if path.startswith("/auth/v1/"):
            return web.json_response({"code": status, "error_code": "not_found" if status == 404 else "method_not_allowed",
                                      "msg": "Not Found" if status == 404 else "Method Not Allowed"}, status=status)
        if path.startswith("/rest/v1/"):
            return web.json_response({"code": "PGRST117" if status == 405 else "PGRST125", "details": None, "hint": None,
                                      "message": "Unsupported HTTP method" if status == 405 else "Invalid path specified in request URL"},
                                     status=status)
        if path.startswith("/storage/v1/"):
            return web.json_response({"statusCode": str(status), "error": "Not Found",
                                      "message": f"Route {request.method}:{path} not found"}, status=status)
        return web.json_response({"message": "no Route matched with those values"}, status=status)

    # Test controls --------------------------------------------------------------------------

    async def admin_settings(self, request):
        changes = await request.json()
        for key in self.settings:
            if key in changes:
                self.settings[key] = changes[key]
        if changes.get("hold_refresh") is False and self.auth.refresh_gate is not None:
            self.auth.refresh_gate.set()
            self.auth.refresh_gate = None
        return web.json_response(self.settings)

    async def admin_requests(self, request):
        return web.json_response(self.requests)

    async def admin_requests_text(self, request):
        """The same, in a form a test reads without a JSON parser: per request a line
        "method TAB path TAB query", a line with the number of headers, one "name TAB value"
        line each, a line with the body's length in bytes, the body and a line end."""
        out = bytearray()
        for r in self.requests:
            out += f"{r['method']}\t{r['path']}\t{r['query']}\n{len(r['headers'])}\n".encode()
            for name, value in r["headers"].items():
                out += f"{name}\t{value}\n".encode()
            body = r["body"].encode()
            out += f"{len(body)}\n".encode() + body + b"\n"
        return web.Response(body=bytes(out), content_type="text/plain")

    async def admin_forget_requests(self, request):
        self.requests.clear()
        return web.json_response({})

    async def admin_user(self, request):
        body = await request.json()
        user = await asyncio.get_running_loop().run_in_executor(
            None, self.auth.create_user, body["email"], body["password"], body.get("confirmed", True),
            body.get("user_metadata", {}))
        return web.json_response(user)

    async def admin_revoke(self, request):
        body = await request.json()
        count = await asyncio.get_running_loop().run_in_executor(
            None, self.auth.revoke_refresh_token, body["refresh_token"])
        return web.json_response({"revoked": count})

    async def admin_sso_domain(self, request):
        body = await request.json()

        def work():
            with self.db.owner() as cursor:
                # The domain is registered with the authentication service under a provider of
                # its own, or under the one given, and given to the organisation.
                provider = body.get("provider")
                if not provider:
                    cursor.execute("insert into auth.sso_providers default values returning id")
                    provider = cursor.fetchone()[0]
                cursor.execute("insert into auth.sso_domains (sso_provider_id, domain) values (%s, %s)",
                               (provider, body["domain"]))
                if body.get("org_id"):
                    cursor.execute("insert into public.team_sso_domains (domain, org_id, enforce) values (%s, %s, %s)",
                                   (body["domain"], body["org_id"], bool(body.get("enforce", False))))
                return str(provider)

        provider = await asyncio.get_running_loop().run_in_executor(None, work)
        return web.json_response({"provider": provider})

    async def admin_sql(self, request):
        """Runs one statement as the database owner, outside the access rules, and answers the
        rows it gave as a JSON array of objects (bytes in base64), [] when it gave none."""
        body = await request.json()

        def plain(value):
            if isinstance(value, (bytes, memoryview)):
                return base64.b64encode(bytes(value)).decode()
            if isinstance(value, (datetime.datetime, datetime.date)):
                return value.isoformat()
            if isinstance(value, (uuid.UUID, decimal.Decimal)):
                return str(value)
            return value

        def work():
            with self.db.owner() as cursor:
                cursor.execute(body["sql"], body.get("params") or None)
                if cursor.description is None:
                    return []
                names = [column.name for column in cursor.description]
                return [{n: plain(v) for n, v in zip(names, row)} for row in cursor.fetchall()]

        try:
            rows = await asyncio.get_running_loop().run_in_executor(None, work)
        except Exception as error:
            return web.json_response({"message": str(error)}, status=400)
        return web.json_response(rows)

    async def admin_interleave(self, request):
        """Runs statements of two or more transactions interleaved, each transaction on its own
        connection: {"steps": [{"session": name, "token": access token or absent (the owner),
        "sql": text, "params": [...]}, ...]}, where the sql "commit" ends a transaction. Each
        step starts in order; one still waiting (for a lock) after a short while is left to
        finish while the next steps start, so a lock one transaction holds shows as another's
        wait. Answers, once all have ended, a line per step: "ok" or "error", a tab, "waited" or
        "at once", a tab, and the error's message."""
        body = await request.json()
        steps = body["steps"]
        sessions = {}
        for step in steps:
            name = step["session"]
            if name not in sessions:
                claims = None
                if step.get("token"):
                    claims, problem = self.tokens.verify(step["token"])
                    if claims is None:
                        return web.json_response({"message": "token " + problem}, status=400)
                sessions[name] = claims

        def work():
            import concurrent.futures
            import psycopg2

            connections = {name: psycopg2.connect(self.db_dsn) for name in sessions}
            workers = {name: concurrent.futures.ThreadPoolExecutor(max_workers=1) for name in sessions}
            started = {name: False for name in sessions}

            def run(name, sql, params):
                connection = connections[name]
                if sql == "commit":
                    connection.commit()
                    return
                with connection.cursor() as cursor:
                    if not started[name]:
                        started[name] = True
                        claims = sessions[name]
                        if claims is not None:
                            cursor.execute("set local role authenticated")
                            cursor.execute("select set_config('request.jwt.claims', %s, true)", (json.dumps(claims),))
                    cursor.execute(sql, params or None)

            futures = []
            try:
                for step in steps:
                    future = workers[step["session"]].submit(run, step["session"], step["sql"], step.get("params"))
                    try:
                        future.result(timeout=1.0)
                        futures.append((future, False))
                    except concurrent.futures.TimeoutError:
                        futures.append((future, True))
                    except Exception:
                        futures.append((future, False))
                answers = []
                for future, waited in futures:
                    try:
                        future.result(timeout=30)
                        answers.append("\t".join(("ok", "waited" if waited else "at once", "")))
                    except Exception as error:
                        message = getattr(getattr(error, "diag", None), "message_primary", None) or str(error)
                        answers.append("\t".join(("error", "waited" if waited else "at once",
                                                   " ".join(message.split()))))
                return answers
            finally:
                for worker in workers.values():
                    worker.shutdown(wait=True)
                for connection in connections.values():
                    connection.rollback()
                    connection.close()

        answers = await asyncio.get_running_loop().run_in_executor(None, work)
        return web.Response(text="".join(line + "\n" for line in answers))

    async def admin_session(self, request):
        """A session for an existing account as a sign-in of the given method would open it
        (for example "sso/saml", through the identity provider "sso_provider" when given),
        answered as the token grant answers."""
        body = await request.json()

        def work():
            with self.db.owner() as cursor:
                cursor.execute(f"select {self.auth.USER_COLUMNS} from auth.users where email = %s",
                               (body["email"].strip().lower(),))
                row = cursor.fetchone()
                if row is None:
                    return None
                method = body.get("method", "password")
                provider = body.get("sso_provider")
                if method.startswith("sso") and not provider:
                    # By default the provider registered for the address's domain signed it in.
                    cursor.execute("select sso_provider_id from auth.sso_domains where domain = %s",
                                   (row[1].rpartition("@")[2],))
                    found = cursor.fetchone()
                    provider = found and found[0]
                return self.auth.open_session(cursor, row, method, provider or None)

        answer = await asyncio.get_running_loop().run_in_executor(None, work)
        if answer is None:
            return web.json_response({"message": "no such user"}, status=404)
        return web.json_response(answer)

    def application(self):
        app = web.Application(middlewares=[self.gate], client_max_size=64 * 1024 * 1024)
        app.add_routes(self.auth.routes() + self.mfa.routes() + self.flows.routes() + self.rest.routes()
                       + self.storage.routes() + self.realtime.routes() + self.mfa.admin_routes()
                       + self.flows.admin_routes() + self.realtime.admin_routes())
        app.add_routes([
            web.post("/__standin/settings", self.admin_settings),
            web.get("/__standin/requests", self.admin_requests),
            web.get("/__standin/requests.txt", self.admin_requests_text),
            web.delete("/__standin/requests", self.admin_forget_requests),
            web.post("/__standin/users", self.admin_user),
            web.post("/__standin/revoke", self.admin_revoke),
            web.post("/__standin/sso-domains", self.admin_sso_domain),
            web.post("/__standin/sql", self.admin_sql),
            web.post("/__standin/sessions", self.admin_session),
            web.post("/__standin/interleave", self.admin_interleave),
        ])
        return app


class Listener:
    """The HTTP side, which a test can stop and start again on the same port to show an outage:
    while stopped nothing listens and open connections are dropped."""

    def __init__(self, stand_in):
        self.stand_in = stand_in
        self.runner = None
        self.port = 0

    async def start(self):
        self.runner = web.AppRunner(self.stand_in.application(), access_log=None)
        await self.runner.setup()
        # A client still holding a connection (a realtime socket, a long request) would keep a
        # stop waiting for a minute, past the test process's patience, and PostgreSQL behind it
        # would never be stopped: open connections get a second.
        site = web.TCPSite(self.runner, "127.0.0.1", self.port, reuse_address=True, shutdown_timeout=1.0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    async def stop(self):
        if self.runner is not None:
            await self.runner.cleanup()
            self.runner = None


async def serve(stand_in, finished, commands, port):
    listener = Listener(stand_in)
    listener.port = port
    await listener.start()
    print(f"ready {listener.port}", flush=True)
    while True:
        waiting = asyncio.ensure_future(commands.get())
        ended = asyncio.ensure_future(finished.wait())
        done, _ = await asyncio.wait({waiting, ended}, return_when=asyncio.FIRST_COMPLETED)
        if ended in done:
            waiting.cancel()
            break
        ended.cancel()
        command = waiting.result()
        if command == "pause":
            await listener.stop()
            print("paused", flush=True)
        elif command == "resume":
            await listener.start()
            print("resumed", flush=True)
    await listener.stop()


def read_commands(finished, commands, pending):
    """Lines on standard input are commands ("pause", "resume"); its end ends the stand-in."""
    chunk = sys.stdin.buffer.read1(4096)
    if not chunk:
        finished.set()
        return
    pending.extend(chunk)
    while b"\n" in pending:
        line, _, rest = bytes(pending).partition(b"\n")
        pending[:] = rest
        commands.put_nowait(line.decode().strip())


def main():
    arguments = parse_arguments()
    server = database.Server(arguments.folder)
    db = None
    stand_in = None
    try:
        fresh = server.start()
        db = database.Database(server.dsn())
        # A database made by an earlier run has them already (and its accounts).
        if fresh:
            migrations = sorted(pathlib.Path(arguments.migrations).glob("*.sql"))
            db.load(HERE / "hosted.sql", *migrations)
        stand_in = StandIn(db, server.dsn(), arguments.publishable_key, arguments.admin_key)

        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        stand_in.realtime.install(loop)
        finished = asyncio.Event()
        commands = asyncio.Queue()
        loop.add_signal_handler(signal.SIGTERM, finished.set)
        loop.add_signal_handler(signal.SIGINT, finished.set)
        # The test process holds our standard input; when it goes, so do we. Input that cannot
        # be watched (/dev/null or a file, as in a run started in the background) has nothing
        # to say: the signals above end that run.
        pending = bytearray()
        try:
            loop.add_reader(sys.stdin.fileno(), read_commands, finished, commands, pending)
        except PermissionError:
            pass
        loop.run_until_complete(serve(stand_in, finished, commands, arguments.port))
    except Exception as error:
        print(f"failed {error}", flush=True)
        raise
    finally:
        if stand_in is not None:
            stand_in.realtime.close()
        if db is not None:
            db.close()
        server.stop()


if __name__ == "__main__":
    main()
