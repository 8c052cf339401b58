"""The authentication interface under /auth/v1: sign-up, the password and refresh-token grants,
the user, and sign-out; mfa.py and flows.py add second factors, passkeys and the browser
flows. Access tokens are HS256 JSON web tokens with the claims the hosted service puts in them
(sub, email, role, aal, amr, session_id), taken from the session they belong to; refresh
tokens rotate on every refresh, as on the hosted service: a spent token whose child is still
the active one gives that child back (an answer the client never stored), a spent token is
good once more within the reuse interval, and any other reuse ends the whole session's family
of tokens."""

import asyncio
import base64
import datetime
import hashlib
import hmac
import json
import secrets
import time

from aiohttp import web


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _iso(moment):
    if moment is None:
        return None
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def hash_password(password):
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 1000)
    return "pbkdf2$" + salt.hex() + "$" + digest.hex()


def password_matches(stored, password):
    try:
        _, salt, digest = stored.split("$")
    except ValueError:
        return False
    again = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), 1000)
    return hmac.compare_digest(again.hex(), digest)


def refusal(status, code, message):
    return web.json_response({"code": status, "error_code": code, "msg": message}, status=status)


class Tokens:
    def __init__(self, secret):
        self.secret = secret

    def sign(self, claims):
        header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = _b64url(json.dumps(claims).encode())
        signature = hmac.new(self.secret, f"{header}.{payload}".encode(), hashlib.sha256).digest()
        return f"{header}.{payload}.{_b64url(signature)}"

    def verify(self, token):
        """The claims of a token this stand-in signed that has not expired; None otherwise,
        with the reason."""
        try:
            header, payload, signature = token.split(".")
            expected = hmac.new(self.secret, f"{header}.{payload}".encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(_unb64url(signature), expected):
                return None, "invalid"
            claims = json.loads(_unb64url(payload))
        except (ValueError, TypeError):
            return None, "invalid"
        if claims.get("exp", 0) <= time.time():
            return None, "expired"
        return claims, None


class Auth:
    def __init__(self, database, tokens, settings, record):
        self.db = database
        self.tokens = tokens
        self.settings = settings
        self.record = record
        # While the setting "hold_refresh" is on, refresh grants wait here until it goes off.
        self.refresh_gate = None

        # Grants that other modules answer ("pkce", "id_token"): name -> handler(body).
        self.grants = {}

    def routes(self):
        return [
            web.post("/auth/v1/signup", self.signup),
            web.post("/auth/v1/token", self.token),
            web.get("/auth/v1/user", self.get_user),
            web.put("/auth/v1/user", self.put_user),
            web.post("/auth/v1/logout", self.logout),
        ]

    async def blocking(self, work, *args):
        return await asyncio.get_running_loop().run_in_executor(None, work, *args)

    # Rows and answers -------------------------------------------------------------------

    @staticmethod
    def user_json(row, factors=()):
        user_id, email, confirmed, meta, app_meta, created, updated = row
        user = {
            "id": str(user_id), "aud": "authenticated", "role": "authenticated", "email": email,
            "email_confirmed_at": _iso(confirmed), "confirmed_at": _iso(confirmed),
            "app_metadata": app_meta, "user_metadata": meta,
            "created_at": _iso(created), "updated_at": _iso(updated),
        }
        if factors:
            user["factors"] = list(factors)
        if confirmed is None:
            del user["email_confirmed_at"]
            del user["confirmed_at"]
        return user

    USER_COLUMNS = ("id, email, email_confirmed_at, raw_user_meta_data, raw_app_meta_data, "
                    "created_at, updated_at")

    def _user(self, cursor, user_id):
        cursor.execute(f"select {self.USER_COLUMNS} from auth.users where id = %s", (user_id,))
        return cursor.fetchone()

    def user_by_email(self, cursor, email):
        cursor.execute(f"select {self.USER_COLUMNS} from auth.users where email = %s", (email.strip().lower(),))
        return cursor.fetchone()

    @staticmethod
    def factors_of(cursor, user_id):
        cursor.execute("select id, factor_type, status, friendly_name, created_at, updated_at "
                       "from auth.mfa_factors where user_id = %s order by created_at", (user_id,))
        return [{"id": str(f[0]), "factor_type": f[1], "status": f[2], "friendly_name": f[3],
                 "created_at": _iso(f[4]), "updated_at": _iso(f[5])} for f in cursor.fetchall()]

    def user_answer(self, cursor, user_id):
        return self.user_json(self._user(cursor, user_id), self.factors_of(cursor, user_id))

    def open_session(self, cursor, user_row, method, sso_provider=None):
        cursor.execute("insert into auth.sessions (user_id, method, sso_provider_id) values (%s, %s, %s) "
                       "returning id", (user_row[0], method, sso_provider))
        session_id = cursor.fetchone()[0]
        return self.session_answer(cursor, user_row, session_id)

    def session_answer(self, cursor, user_row, session_id, parent=None, refresh=None):
        """The token grant's answer; a new refresh token (a child of `parent`) unless the
        active one is handed back as `refresh`."""
        cursor.execute("select aal, method, later_methods, sso_provider_id from auth.sessions where id = %s",
                       (session_id,))
        aal, method, later, provider = cursor.fetchone()
        if refresh is None:
            refresh = secrets.token_urlsafe(18)
            cursor.execute("insert into auth.refresh_tokens (token, session_id, parent) values (%s, %s, %s)",
                           (refresh, session_id, parent))
        now = int(time.time())
        expires_in = int(self.settings["expires_in"])
        claims = {
            "sub": str(user_row[0]), "email": user_row[1], "role": "authenticated",
            "aud": "authenticated", "aal": aal, "session_id": str(session_id),
            # A single sign-on's entry names its identity provider, as the hosted service's does.
            "amr": [{"method": method, "timestamp": now, **({"provider": str(provider)} if provider else {})}]
                   + [{"method": m, "timestamp": now} for m in later],
            "iat": now, "exp": now + expires_in, "jti": secrets.token_hex(8),
        }
        return {
            "access_token": self.tokens.sign(claims), "token_type": "bearer",
            "expires_in": expires_in, "expires_at": now + expires_in,
            "refresh_token": refresh, "user": self.user_json(user_row, self.factors_of(cursor, user_row[0])),
        }

    def bearer_claims(self, request):
        """The verified claims of the request's bearer token, or an error answer."""
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None, refusal(401, "no_authorization", "This endpoint requires a Bearer token")
        claims, problem = self.tokens.verify(header[len("Bearer "):])
        if claims is None:
            return None, refusal(401, "bad_jwt", "invalid JWT: unable to parse or verify signature, "
                                 f"token is {problem}")
        return claims, None

    def live_session(self, cursor, claims):
        cursor.execute("select 1 from auth.sessions where id = %s and ended_at is null",
                       (claims.get("session_id"),))
        return cursor.fetchone() is not None

    # Handlers ---------------------------------------------------------------------------

    async def signup(self, request):
        body = await request.json()
        email = str(body.get("email", "")).strip().lower()
        password = str(body.get("password", ""))
        data = body.get("data") if isinstance(body.get("data"), dict) else {}
        if "@" not in email:
            return refusal(400, "validation_failed", "Unable to validate email address: invalid format")
        if len(password) < 6:
            return refusal(422, "weak_password", "Password should be at least 6 characters.")
        confirm = bool(self.settings["autoconfirm"])

        def work():
            with self.db.owner() as cursor:
                cursor.execute("select 1 from auth.users where email = %s", (email,))
                if cursor.fetchone():
                    return None
                cursor.execute(
                    f"insert into auth.users (email, encrypted_password, email_confirmed_at, "
                    f"raw_user_meta_data) values (%s, %s, case when %s then now() end, %s) "
                    f"returning {self.USER_COLUMNS}",
                    (email, hash_password(password), confirm, json.dumps(data)))
                user = cursor.fetchone()
                return self.open_session(cursor, user, "password") if confirm else self.user_json(user)

        answer = await self.blocking(work)
        if answer is None:
            return refusal(422, "user_already_exists", "User already registered")
        return web.json_response(answer)

    async def token(self, request):
        grant = request.query.get("grant_type")
        body = await request.json()
        if grant == "password":
            return await self._password_grant(body)
        if grant == "refresh_token":
            return await self._refresh_grant(body)
        if grant in self.grants:
            return await self.grants[grant](body)
        return refusal(400, "unsupported_grant_type", "unsupported_grant_type")

    async def _password_grant(self, body):
        email = str(body.get("email", "")).strip().lower()
        password = str(body.get("password", ""))

        def work():
            with self.db.owner() as cursor:
                cursor.execute(f"select {self.USER_COLUMNS}, encrypted_password from auth.users "
                               "where email = %s", (email,))
                row = cursor.fetchone()
                if row is None or not password_matches(row[-1], password):
                    return refusal(400, "invalid_credentials", "Invalid login credentials")
                if row[2] is None:
                    return refusal(400, "email_not_confirmed", "Email not confirmed")
                return web.json_response(self.open_session(cursor, row[:-1], "password"))

        return await self.blocking(work)

    async def _refresh_grant(self, body):
        token = str(body.get("refresh_token", ""))
        delay = float(self.settings["refresh_delay_ms"]) / 1000.0
        if self.settings["hold_refresh"]:
            if self.refresh_gate is None:
                self.refresh_gate = asyncio.Event()
            await asyncio.wait_for(self.refresh_gate.wait(), timeout=30)
        if self.settings["hold_refresh_until_logout"]:
            # One grant waits, before its token is checked, until a sign-out has been handled.
            self.settings["hold_refresh_until_logout"] = False
            self.logout_seen = asyncio.Event()
            await asyncio.wait_for(self.logout_seen.wait(), timeout=30)

        def work():
            with self.db.owner() as cursor:
                cursor.execute("select t.revoked, s.id, s.user_id, s.ended_at, "
                               "coalesce(t.revoked_at > now() - make_interval(secs => %s), false) "
                               "from auth.refresh_tokens t join auth.sessions s on s.id = t.session_id "
                               "where t.token = %s for update of s", (float(self.settings["refresh_reuse_seconds"]), token))
                row = cursor.fetchone()
                if row is None or row[3] is not None:
                    return refusal(400, "refresh_token_not_found",
                                   "Invalid Refresh Token: Refresh Token Not Found")
                revoked, session_id, user_id, _, recently = row
                if revoked:
                    cursor.execute("select token from auth.refresh_tokens where parent = %s and not revoked",
                                   (token,))
                    active = cursor.fetchone()
                    if active is not None:
                        return web.json_response(self.session_answer(cursor, self._user(cursor, user_id), session_id,
                                                                     refresh=active[0]))
                    if not recently:
                        cursor.execute("update auth.refresh_tokens set revoked = true, "
                                       "revoked_at = coalesce(revoked_at, now()) where session_id = %s", (session_id,))
                        return refusal(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
                cursor.execute("update auth.refresh_tokens set revoked = true, revoked_at = coalesce(revoked_at, now()) "
                               "where token = %s", (token,))
                return web.json_response(
                    self.session_answer(cursor, self._user(cursor, user_id), session_id, parent=token))

        answer = await self.blocking(work)
        # The delay comes after the token was spent, as for an answer slow to travel back.
        if delay > 0:
            await asyncio.sleep(delay)
        return answer

    async def get_user(self, request):
        claims, problem = self.bearer_claims(request)
        if problem:
            return problem

        def work():
            with self.db.owner() as cursor:
                if not self.live_session(cursor, claims):
                    return refusal(403, "session_not_found",
                                   "Session from session_id claim in JWT does not exist")
                return web.json_response(self.user_answer(cursor, claims["sub"]))

        return await self.blocking(work)

    async def put_user(self, request):
        claims, problem = self.bearer_claims(request)
        if problem:
            return problem
        body = await request.json()

        def work():
            with self.db.owner() as cursor:
                if not self.live_session(cursor, claims):
                    return refusal(403, "session_not_found",
                                   "Session from session_id claim in JWT does not exist")
                # As the hosted service: with a verified factor, the password and the address
                # change only in a session that passed it (aal2).
                if ("password" in body or "email" in body) and claims.get("aal") != "aal2":
                    cursor.execute("select 1 from auth.mfa_factors where user_id = %s and status = 'verified'",
                                   (claims["sub"],))
                    if cursor.fetchone() is not None:
                        return refusal(401, "insufficient_aal",
                                       "AAL2 session is required to update email or password when MFA is enabled.")
                if "password" in body:
                    if len(str(body["password"])) < 6:
                        return refusal(422, "weak_password", "Password should be at least 6 characters.")
                    cursor.execute("update auth.users set encrypted_password = %s, updated_at = now() "
                                   "where id = %s", (hash_password(str(body["password"])), claims["sub"]))
                if isinstance(body.get("data"), dict):
                    cursor.execute("update auth.users set raw_user_meta_data = raw_user_meta_data || %s, "
                                   "updated_at = now() where id = %s",
                                   (json.dumps(body["data"]), claims["sub"]))
                return web.json_response(self.user_answer(cursor, claims["sub"]))

        return await self.blocking(work)

    async def logout(self, request):
        claims, problem = self.bearer_claims(request)
        if problem:
            return problem

        def work():
            with self.db.owner() as cursor:
                cursor.execute("update auth.sessions set ended_at = now() where id = %s and ended_at is null",
                               (claims.get("session_id"),))
                cursor.execute("update auth.refresh_tokens set revoked = true where session_id = %s",
                               (claims.get("session_id"),))

        await self.blocking(work)
        if getattr(self, "logout_seen", None) is not None:
            self.logout_seen.set()
        return web.Response(status=204)

    # Test controls ----------------------------------------------------------------------

    def create_user(self, email, password, confirmed, metadata):
        with self.db.owner() as cursor:
            cursor.execute(
                f"insert into auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data) "
                f"values (%s, %s, case when %s then now() end, %s) returning {self.USER_COLUMNS}",
                (email.strip().lower(), hash_password(password), confirmed, json.dumps(metadata)))
            return self.user_json(cursor.fetchone())

    def revoke_refresh_token(self, token):
        """Spent long ago, with no active child: its reuse ends the session's tokens."""
        with self.db.owner() as cursor:
            cursor.execute("update auth.refresh_tokens set revoked = true, revoked_at = now() - interval '1 day' "
                           "where token = %s", (token,))
            return cursor.rowcount
