"""The REST interface under /rest/v1: tables and procedures of the public schema in the
PostgREST query syntax the client writes (select lists, column=op.value filters, order, limit,
on_conflict, Prefer return= and resolution=). Every statement runs as the request's role with
its claims, so the row-level access rules decide what each caller reaches; names become quoted
identifiers and values become parameters, never SQL text."""

import asyncio
import json
import re
import urllib.parse

import psycopg2
from aiohttp import web
from psycopg2 import sql

NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
RESERVED = {"select", "order", "limit", "offset", "on_conflict", "columns"}
COMPARISONS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<=",
               "like": "like", "ilike": "ilike"}


class RequestError(Exception):
    def __init__(self, status, code, message, details=None, hint=None):
        super().__init__(message)
        self.status, self.code, self.message, self.details, self.hint = status, code, message, details, hint

    def answer(self):
        return web.json_response({"code": self.code, "details": self.details, "hint": self.hint,
                                  "message": self.message}, status=self.status)


# SQLSTATE to HTTP status, as the hosted REST interface maps them.
STATUS_OF = {"23503": 409, "23505": 409, "25006": 405, "42883": 404, "42P01": 404,
             "42703": 400, "22P02": 400, "P0001": 400, "23514": 400, "23502": 400, "22023": 400,
             "42P17": 500, "53300": 503}


def database_error(error, anonymous):
    code = error.pgcode or "XX000"
    if code == "42501":
        status = 401 if anonymous else 403
    else:
        status = STATUS_OF.get(code, 400 if code[:2] in ("22", "23", "42") else 500)
    diag = error.diag
    return RequestError(status, code, diag.message_primary or str(error).strip(),
                        diag.message_detail, diag.message_hint)


def name(text, what="column"):
    if not NAME.match(text or ""):
        raise RequestError(400, "PGRST100", f"\"{text}\" is not a valid {what} name")
    return sql.Identifier(text)


def split_list(text):
    """The items of "(a,b,\"c,d\")"."""
    if not (text.startswith("(") and text.endswith(")")):
        raise RequestError(400, "PGRST100", f"\"{text}\" is not a list in parentheses")
    inner, items, current, quoted, i = text[1:-1], [], "", False, 0
    if inner == "":
        return []
    while i < len(inner):
        c = inner[i]
        if quoted and c == "\\" and i + 1 < len(inner):
            current += inner[i + 1]
            i += 1
        elif c == '"':
            quoted = not quoted
        elif c == "," and not quoted:
            items.append(current)
            current = ""
        else:
            current += c
        i += 1
    items.append(current)
    return items


def condition(column, expression):
    negate = expression.startswith("not.")
    if negate:
        expression = expression[4:]
    operator, dot, value = expression.partition(".")
    if not dot:
        raise RequestError(400, "PGRST100", f"\"{expression}\" is not a filter of the form op.value")
    ident = name(column)
    params = []
    if operator in COMPARISONS:
        clause = sql.SQL("{} " + COMPARISONS[operator] + " %s").format(ident)
        params.append(value.replace("*", "%") if operator in ("like", "ilike") else value)
    elif operator == "in":
        items = split_list(value)
        if items:
            clause = sql.SQL("{} in ({})").format(ident, sql.SQL(", ").join(sql.Placeholder() * len(items)))
            params.extend(items)
        else:
            clause = sql.SQL("false")
    elif operator == "is":
        keyword = {"null": "null", "true": "true", "false": "false"}.get(value.lower())
        if keyword is None:
            raise RequestError(400, "PGRST100", f"\"{value}\" is not null, true or false")
        clause = sql.SQL("{} is " + keyword).format(ident)
    else:
        raise RequestError(400, "PGRST100", f"\"{operator}\" is not a known filter")
    if negate:
        clause = sql.SQL("not ({})").format(clause)
    return clause, params


class Query:
    """The parts of one request's query string."""

    def __init__(self, query_string):
        self.columns = None
        self.filters, self.params = [], []
        self.order, self.limit, self.offset, self.on_conflict = [], None, None, None
        for key, value in urllib.parse.parse_qsl(query_string, keep_blank_values=True):
            if key == "select":
                self.columns = self._select(value)
            elif key == "order":
                self.order = [self._order(part) for part in value.split(",") if part]
            elif key in ("limit", "offset"):
                if not value.isdigit():
                    raise RequestError(400, "PGRST100", f"\"{value}\" is not a valid {key}")
                setattr(self, key, int(value))
            elif key == "on_conflict":
                self.on_conflict = [name(c) for c in value.split(",") if c]
            elif key not in RESERVED:
                clause, params = condition(key, value)
                self.filters.append(clause)
                self.params.extend(params)

    @staticmethod
    def _select(value):
        parts = [p.strip() for p in value.split(",") if p.strip()]
        if not parts or "*" in parts:
            return None
        return [name(p) for p in parts]

    @staticmethod
    def _order(part):
        pieces = part.split(".")
        words = {"asc": "asc", "desc": "desc", "nullsfirst": "nulls first", "nullslast": "nulls last"}
        extra = []
        for word in pieces[1:]:
            if word not in words:
                raise RequestError(400, "PGRST100", f"\"{word}\" is not a valid ordering")
            extra.append(words[word])
        return sql.SQL("{} " + " ".join(extra)).format(name(pieces[0]))

    def where(self):
        if not self.filters:
            return sql.SQL("")
        return sql.SQL(" where ") + sql.SQL(" and ").join(self.filters)

    def tail(self):
        text = sql.SQL("")
        if self.order:
            text += sql.SQL(" order by ") + sql.SQL(", ").join(self.order)
        if self.limit is not None:
            text += sql.SQL(" limit {}").format(sql.Literal(self.limit))
        if self.offset is not None:
            text += sql.SQL(" offset {}").format(sql.Literal(self.offset))
        return text

    def select_list(self):
        return sql.SQL("*") if self.columns is None else sql.SQL(", ").join(self.columns)


def preferences(request):
    found = {}
    for header in request.headers.getall("Prefer", []):
        for part in header.split(","):
            key, _, value = part.strip().partition("=")
            if key:
                found[key] = value
    return found


def aggregate(statement):
    return sql.SQL("with t as ({}) select coalesce(json_agg(t), '[]'::json) from t").format(statement)


class Rest:
    def __init__(self, database, claims_of, record):
        self.db = database
        self.claims_of = claims_of
        self.record = record

    def routes(self):
        return [
            web.post("/rest/v1/rpc/{name}", self.rpc),
            web.route("*", "/rest/v1/{table}", self.table),
        ]

    async def _run(self, claims, work):
        def blocking():
            try:
                with self.db.as_request(claims) as cursor:
                    return work(cursor)
            except psycopg2.errors.UndefinedTable as error:
                raise RequestError(404, "PGRST205", "Could not find the table in the schema cache",
                                   error.diag.message_primary) from error
            except psycopg2.Error as error:
                raise database_error(error, claims.get("role") != "authenticated") from error

        try:
            return await asyncio.get_running_loop().run_in_executor(None, blocking)
        except RequestError as error:
            return error.answer()

    @staticmethod
    async def _body(request):
        text = await request.text()
        if not text.strip():
            return None
        try:
            return json.loads(text)
        except ValueError as error:
            raise RequestError(400, "PGRST102", "Empty or invalid json") from error

    async def table(self, request):
        try:
            claims, problem = self.claims_of(request)
            if problem:
                return problem
            table = sql.Identifier("public", request.match_info["table"])
            name(request.match_info["table"], "table")
            # Decoded once, from the query as it was sent, as the hosted interface decodes it.
            query = Query(request.rel_url.raw_query_string)
            prefer = preferences(request)
            body = await self._body(request) if request.method in ("POST", "PATCH") else None
        except RequestError as error:
            return error.answer()
        handler = {"GET": self._select, "POST": self._insert, "PATCH": self._update,
                   "DELETE": self._delete}.get(request.method)
        if handler is None:
            return RequestError(405, "PGRST117", "Unsupported HTTP method").answer()
        try:
            return await handler(claims, table, query, prefer, body)
        except RequestError as error:
            return error.answer()

    @staticmethod
    def _rows_answer(rows, prefer, status):
        if prefer.get("return") == "representation":
            return web.json_response(rows, status=status if status != 204 else 200)
        return web.Response(status=status)

    async def _select(self, claims, table, query, prefer, body):
        statement = sql.SQL("select {} from {}").format(query.select_list(), table) + query.where() + query.tail()

        def work(cursor):
            cursor.execute(aggregate(statement), query.params)
            return web.json_response(cursor.fetchone()[0])

        return await self._run(claims, work)

    async def _insert(self, claims, table, query, prefer, body):
        rows = body if isinstance(body, list) else [body] if isinstance(body, dict) else None
        if rows is None or not all(isinstance(r, dict) for r in rows):
            raise RequestError(400, "PGRST102", "The body must be a JSON object or an array of objects")
        keys = []
        for row in rows:
            keys.extend(k for k in row if k not in keys)
        columns = [name(k) for k in keys]
        column_list = sql.SQL(", ").join(columns)
        statement = sql.SQL("insert into {} ({}) select {} from json_populate_recordset(null::{}, %s)").format(
            table, column_list, column_list, table)
        resolution = prefer.get("resolution")
        if resolution == "ignore-duplicates":
            target = sql.SQL("({})").format(sql.SQL(", ").join(query.on_conflict)) if query.on_conflict else sql.SQL("")
            statement += sql.SQL(" on conflict {} do nothing").format(target)
        elif resolution == "merge-duplicates":
            if not query.on_conflict:
                raise RequestError(400, "PGRST100", "merge-duplicates needs on_conflict")
            updates = sql.SQL(", ").join(sql.SQL("{0} = excluded.{0}").format(c) for c in columns)
            statement += sql.SQL(" on conflict ({}) do update set {}").format(
                sql.SQL(", ").join(query.on_conflict), updates)
        representation = prefer.get("return") == "representation"

        def work(cursor):
            if not rows:
                return self._rows_answer([], prefer, 201)
            if representation:
                cursor.execute(aggregate(statement + sql.SQL(" returning ") + query.select_list()),
                               (json.dumps(rows),))
                return self._rows_answer(cursor.fetchone()[0], prefer, 201)
            cursor.execute(statement, (json.dumps(rows),))
            return web.Response(status=201)

        return await self._run(claims, work)

    async def _update(self, claims, table, query, prefer, body):
        if not isinstance(body, dict):
            raise RequestError(400, "PGRST102", "The body must be a JSON object")
        if not body:
            return self._rows_answer([], prefer, 204)
        columns = sql.SQL(", ").join(name(k) for k in body)
        statement = sql.SQL("update {} set ({}) = (select {} from json_populate_record(null::{}, %s))").format(
            table, columns, columns, table) + query.where()
        params = [json.dumps(body)] + query.params
        return await self._change(claims, statement, params, prefer, query)

    async def _delete(self, claims, table, query, prefer, body):
        statement = sql.SQL("delete from {}").format(table) + query.where()
        return await self._change(claims, statement, query.params, prefer, query)

    # As the hosted interface, a representation returns the selected columns only, so a table
    # whose columns are not all readable is changed with a select list of readable ones.
    async def _change(self, claims, statement, params, prefer, query):
        def work(cursor):
            if prefer.get("return") == "representation":
                cursor.execute(aggregate(statement + sql.SQL(" returning ") + query.select_list()), params)
                return self._rows_answer(cursor.fetchone()[0], prefer, 200)
            cursor.execute(statement, params)
            return web.Response(status=204)

        return await self._run(claims, work)

    async def rpc(self, request):
        try:
            claims, problem = self.claims_of(request)
            if problem:
                return problem
            procedure = request.match_info["name"]
            name(procedure, "function")
            arguments = await self._body(request) or {}
            if not isinstance(arguments, dict):
                raise RequestError(400, "PGRST102", "The arguments must be a JSON object")
            for key in arguments:
                name(key, "argument")
        except RequestError as error:
            return error.answer()

        def literal(value):
            if value is None:
                return None
            if isinstance(value, bool):
                return "true" if value else "false"
            if isinstance(value, (dict, list)):
                return json.dumps(value)
            return str(value)

        def work(cursor):
            cursor.execute(
                "select p.proretset, p.prorettype = 'void'::regtype, coalesce(p.proargnames, '{}') "
                "from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
                "where n.nspname = 'public' and p.proname = %s", (procedure,))
            candidates = [c for c in cursor.fetchall() if set(arguments) <= set(c[2])]
            if not candidates:
                raise RequestError(404, "PGRST202", f"Could not find the function public.{procedure}"
                                   f"({', '.join(sorted(arguments))}) in the schema cache")
            returns_set, returns_void, _ = candidates[0]
            call = sql.SQL("{}({})").format(
                sql.Identifier("public", procedure),
                sql.SQL(", ").join(sql.SQL("{} => %s").format(sql.Identifier(k)) for k in arguments))
            params = [literal(v) for v in arguments.values()]
            if returns_void:
                cursor.execute(sql.SQL("select ") + call, params)
                return web.Response(status=204)
            if returns_set:
                cursor.execute(sql.SQL("select coalesce(json_agg(r), '[]'::json) from {} r").format(call), params)
            else:
                cursor.execute(sql.SQL("select to_json({})").format(call), params)
            return web.json_response(cursor.fetchone()[0])

        return await self._run(claims, work)
