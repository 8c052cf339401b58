"""The realtime websocket under /realtime/v1/websocket: the part of the Phoenix channel
protocol that clients speak, in both of its versions (1.0.0, messages as JSON objects; 2.0.0,
as arrays [join_ref, ref, topic, event, payload]). A join names its topic, its access token and
the changes it watches (event, schema, table and an optional filter "column=eq.value"), and its
answer gives each binding its id; heartbeats on the topic "phoenix" and access token updates
are answered. A change carries the ids of the bindings it matched, as the hosted service sends
them, since clients route changes by those ids.
Row changes come from PostgreSQL itself: every table of the "supabase_realtime" publication
gets a trigger that notifies the stand-in, and each change goes to the channels watching its
table whose user may read the row, checked by reading it back under that user's claims. A
delete can no longer be read back, so, as on the hosted service, it reaches every channel of
its table and carries only the row's key. Only the kinds of change the publication carries
(its "publish" setting) are sent.

Tests steer the open sockets through /__standin/realtime (drop the connection, close it with a
close frame, send a channel error or close, send raw text or bytes) and read what the sockets
received, in order, from the same path."""

import asyncio
import datetime
import itertools
import json
import time
import traceback
import zlib

import psycopg2
import psycopg2.extensions
from aiohttp import WSMsgType, web
from psycopg2 import sql

CHANNEL = "ostrel_realtime"


class Socket:
    def __init__(self, number, request, ws):
        self.number = number
        self.request = request
        self.ws = ws
        self.version = "1.0.0"
        # topic -> {"claims": ..., "bindings": [{"id", "event", "table", "filter"}], "join_ref"}
        self.channels = {}


class Realtime:
    def __init__(self, db, dsn, tokens, publishable_key):
        self.db = db
        self.dsn = dsn
        self.tokens = tokens
        self.publishable_key = publishable_key
        self.sockets = []
        self.log = []          # {"connection": n, "event": "open"|"message"|"closed", "message": ...}
        self.numbers = itertools.count(1)
        self.listener = None
        self.keys = {}         # table -> primary key columns

    # The database side ------------------------------------------------------------------------

    def install(self, loop):
        """Adds the notify trigger to each published table (again, on a database of an earlier run)
        and starts listening."""
        with self.db.owner() as cursor:
            cursor.execute("select tablename from pg_publication_tables "
                           "where pubname = 'supabase_realtime' and schemaname = 'public'")
            tables = [row[0] for row in cursor.fetchall()]
            # Only the kinds of change the publication carries reach the sockets.
            cursor.execute("select pubinsert, pubupdate, pubdelete from pg_publication "
                           "where pubname = 'supabase_realtime'")
            carried = cursor.fetchone() or (False, False, False)
            events = [name for name, on in zip(("insert", "update", "delete"), carried) if on]
            for table in tables if events else []:
                cursor.execute(sql.SQL("create or replace trigger realtime_notify after " + " or ".join(events) + " on "
                                       "public.{} for each row execute function realtime.notify_change()")
                               .format(sql.Identifier(table)))
                cursor.execute("select a.attname from pg_index i join pg_attribute a "
                               "on a.attrelid = i.indrelid and a.attnum = any(i.indkey) "
                               "where i.indrelid = %s::regclass and i.indisprimary order by a.attnum",
                               (f"public.{table}",))
                self.keys[table] = [row[0] for row in cursor.fetchall()]
        self.listener = psycopg2.connect(self.dsn)
        self.listener.set_isolation_level(psycopg2.extensions.ISOLATION_LEVEL_AUTOCOMMIT)
        with self.listener.cursor() as cursor:
            cursor.execute(f"listen {CHANNEL}")
        # One change after another, in commit order, so what a socket is sent follows the
        # order the rows changed in.
        self.changes = asyncio.Queue()
        loop.add_reader(self.listener.fileno(), self._notified)
        self.worker = loop.create_task(self._work())

    async def _work(self):
        while True:
            change = await self.changes.get()
            try:
                await self._deliver(change)
            except Exception:
                traceback.print_exc()

    def close(self):
        if self.listener is not None:
            self.listener.close()
            self.listener = None

    def _notified(self):
        self.listener.poll()
        while self.listener.notifies:
            note = self.listener.notifies.pop(0)
            try:
                change = json.loads(note.payload)
            except ValueError:
                continue
            self.changes.put_nowait(change)

    def _may_read(self, claims, table, key):
        with self.db.as_request(claims) as cursor:
            where = sql.SQL(" and ").join(
                sql.SQL("{}::text = %s").format(sql.Identifier(column)) for column in key)
            cursor.execute(sql.SQL("select 1 from public.{} where ").format(sql.Identifier(table)) + where,
                           [str(value) for value in key.values()])
            return cursor.fetchone() is not None

    async def _deliver(self, change):
        table, kind = change["table"], change["type"]
        columns = self.keys.get(table, [])
        row = change.get("record") or change.get("old_record") or {}
        key = {column: row.get(column) for column in columns}
        data = {"schema": "public", "table": table, "type": kind,
                "commit_timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                "columns": [], "errors": None}
        if kind == "DELETE":
            data["old_record"] = key
        else:
            data["record"] = change.get("record")
        loop = asyncio.get_running_loop()
        for socket in list(self.sockets):
            for topic, channel in list(socket.channels.items()):
                ids = [b["id"] for b in channel["bindings"] if self._matches(b, table, kind, row)]
                if not ids:
                    continue
                if kind != "DELETE":
                    claims = channel["claims"]
                    if claims is None or claims.get("exp", 0) <= time.time():
                        continue
                    try:
                        visible = await loop.run_in_executor(None, self._may_read, claims, table, key)
                    except psycopg2.Error:
                        visible = False
                    if not visible:
                        continue
                await self._send(socket, {"topic": topic, "event": "postgres_changes",
                                          "payload": {"data": data, "ids": ids}, "ref": None,
                                          "join_ref": channel.get("join_ref")})

    @staticmethod
    def _binding_id(entry):
        """As the hosted service: a number computed from what the binding watches, so the same
        binding keeps its id when a channel joins again (after a new access token)."""
        what = json.dumps([entry.get("event", "*"), entry.get("schema"), entry.get("table"), entry.get("filter")])
        return zlib.crc32(what.encode()) & 0x7FFFFFF

    @staticmethod
    def _matches(binding, table, kind, row):
        if binding["table"] not in (table, "*") or binding["event"] not in (kind, "*"):
            return False
        if not binding["filter"]:
            return True
        column, _, test = binding["filter"].partition("=")
        operator, _, value = test.partition(".")
        return operator == "eq" and str(row.get(column)) == value

    # The socket side --------------------------------------------------------------------------

    async def _send(self, socket, message):
        if socket.version == "2.0.0":
            text = json.dumps([message.get("join_ref"), message.get("ref"), message.get("topic"),
                               message.get("event"), message.get("payload")])
        else:
            text = json.dumps({k: v for k, v in message.items() if k != "join_ref"})
        if not socket.ws.closed:
            try:
                await socket.ws.send_str(text)
            except (ConnectionError, RuntimeError):
                pass

    async def _reply(self, socket, message, status, response):
        await self._send(socket, {"topic": message.get("topic"), "event": "phx_reply",
                                  "payload": {"status": status, "response": response},
                                  "ref": message.get("ref"), "join_ref": message.get("join_ref")})

    async def handle(self, request):
        if request.query.get("apikey") != self.publishable_key:
            return web.json_response({"message": "Invalid API key"}, status=401)
        version = request.query.get("vsn", "1.0.0")
        if version not in ("1.0.0", "2.0.0"):
            return web.json_response({"message": f"Unsupported protocol version {version}"}, status=400)
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        socket = Socket(next(self.numbers), request, ws)
        socket.version = version
        self.sockets.append(socket)
        self.log.append({"connection": socket.number, "event": "open"})
        try:
            async for frame in ws:
                if frame.type != WSMsgType.TEXT:
                    continue
                try:
                    message = json.loads(frame.data)
                except ValueError:
                    message = None
                if version == "2.0.0" and isinstance(message, list) and len(message) == 5:
                    join_ref, ref, topic, event, payload = message
                    message = {"join_ref": join_ref, "ref": ref, "topic": topic, "event": event, "payload": payload}
                self.log.append({"connection": socket.number, "event": "message", "message": message})
                if isinstance(message, dict):
                    await self._message(socket, message)
        finally:
            self.sockets.remove(socket)
            self.log.append({"connection": socket.number, "event": "closed", "code": ws.close_code})
        return ws

    async def _message(self, socket, message):
        event, topic = message.get("event"), message.get("topic")
        payload = message.get("payload") if isinstance(message.get("payload"), dict) else {}
        if topic == "phoenix" and event == "heartbeat":
            await self._reply(socket, message, "ok", {})
        elif event == "phx_join":
            # A join without a user's token runs as the socket's publishable key: anonymous.
            if "access_token" not in payload:
                claims, problem = {"role": "anon", "exp": float("inf")}, None
            else:
                claims, problem = self.tokens.verify(str(payload.get("access_token", "")))
            if claims is None:
                await self._reply(socket, message, "error", {"reason": f"access token {problem}"})
                return
            config = payload.get("config") if isinstance(payload.get("config"), dict) else {}
            watched = [entry for entry in config.get("postgres_changes", []) if isinstance(entry, dict)]
            bindings = []
            for entry in watched:
                binding = {"id": self._binding_id(entry), "event": entry.get("event", "*"),
                           "schema": entry.get("schema"), "table": entry.get("table")}
                if entry.get("filter"):
                    binding["filter"] = entry["filter"]
                bindings.append(binding)
            socket.channels[topic] = {"claims": claims, "join_ref": message.get("join_ref"),
                                      "bindings": [dict(b, filter=b.get("filter")) for b in bindings]}
            await self._reply(socket, message, "ok", {"postgres_changes": bindings})
        elif event == "access_token" and topic in socket.channels:
            claims, problem = self.tokens.verify(str(payload.get("access_token", "")))
            if claims is None:
                await self._reply(socket, message, "error", {"reason": f"access token {problem}"})
                return
            socket.channels[topic]["claims"] = claims
            await self._reply(socket, message, "ok", {})
        else:
            await self._reply(socket, message, "error", {"reason": "unmatched topic"})

    # Test controls ----------------------------------------------------------------------------

    async def admin_log(self, request):
        return web.json_response(self.log)

    async def admin_control(self, request):
        body = await request.json()
        action = body.get("action")
        for socket in list(self.sockets):
            if action == "drop":
                # Gone without a close frame, as a broken network leaves it.
                socket.request.transport.abort()
            elif action == "close":
                await socket.ws.close(code=1000)
            elif action in ("phx_error", "phx_close"):
                for topic in list(socket.channels):
                    await self._send(socket, {"topic": topic, "event": action, "payload": {}, "ref": None})
            elif action == "text":
                await socket.ws.send_str(body["text"])
            elif action == "bytes":
                await socket.ws.send_bytes(bytes.fromhex(body["hex"]))
            else:
                return web.json_response({"message": "unknown action"}, status=400)
        return web.json_response({"sockets": len(self.sockets)})

    def routes(self):
        return [web.get("/realtime/v1/websocket", self.handle)]

    def admin_routes(self):
        return [web.get("/__standin/realtime", self.admin_log),
                web.post("/__standin/realtime", self.admin_control)]
