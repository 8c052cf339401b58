"""The browser flows under /auth/v1 and their grants: the settings with the provider switches,
provider authorisation and single sign-on (the stand-in plays the outside provider and sends
the browser back to the loopback address with a code or an error), the PKCE grant that spends
such a code only with the verifier of its S256 challenge, the identity-token grant (tokens
signed by the stand-in's own test key, with the nonce checked), and the password recovery
e-mail, whose code and link go to a mailbox the tests read and spend one and the same right."""

import asyncio
import base64
import datetime
import hashlib
import hmac
import json
import secrets
import time
import urllib.parse

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from auth import refusal

FLOW_SECONDS = 600
RECOVERY_SECONDS = 3600
PROVIDERS = ("apple", "azure", "github", "google")


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def s256(verifier):
    return _b64url(hashlib.sha256(verifier.encode()).digest())


def loopback_redirect(address):
    """Only the loopback listener of this computer may receive a code."""
    parts = urllib.parse.urlsplit(address or "")
    return parts.scheme == "http" and parts.hostname == "127.0.0.1" and parts.port is not None


def with_query(address, **values):
    parts = urllib.parse.urlsplit(address)
    query = parts.query + ("&" if parts.query else "") + urllib.parse.urlencode(values)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, parts.fragment))


class Flows:
    def __init__(self, auth, settings):
        self.auth = auth
        self.db = auth.db
        self.settings = settings
        self.mailbox = []
        # Who signs in at each outside provider ("github", ..., "sso"): an e-mail, or an error.
        self.accounts = {}
        self.sso_flows = {}   # flow id -> (domain, redirect address, challenge, expiry)
        self.id_token_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        auth.grants["pkce"] = self.pkce_grant
        auth.grants["id_token"] = self.id_token_grant

    def routes(self):
        return [
            web.get("/auth/v1/settings", self.get_settings),
            web.get("/auth/v1/authorize", self.authorize),
            web.post("/auth/v1/sso", self.sso),
            web.get("/auth/v1/sso/authorize", self.sso_authorize),
            web.post("/auth/v1/recover", self.recover),
            web.post("/auth/v1/verify", self.verify),
            web.get("/auth/v1/verify", self.verify_link),
        ]

    # What a browser opens carries no publishable key.
    BROWSER_PATHS = ("/auth/v1/authorize", "/auth/v1/sso/authorize", "/auth/v1/verify")

    def admin_routes(self):
        return [
            web.post("/__standin/providers", self.admin_provider),
            web.get("/__standin/mailbox.txt", self.admin_mailbox),
            web.post("/__standin/id-tokens", self.admin_id_token),
        ]

    # Accounts and codes ----------------------------------------------------------------

    def _account(self, cursor, email, name=""):
        """The user of an outside sign-in, made (confirmed) on first sight."""
        user = self.auth.user_by_email(cursor, email)
        if user is not None:
            return user
        cursor.execute(f"insert into auth.users (email, email_confirmed_at, raw_user_meta_data) "
                       f"values (%s, now(), %s) returning {self.auth.USER_COLUMNS}",
                       (email.strip().lower(), json.dumps({"full_name": name} if name else {})))
        return cursor.fetchone()

    @staticmethod
    def _new_code(cursor, user_id, challenge, method, sso_provider=None):
        code = secrets.token_urlsafe(24)
        cursor.execute("insert into auth.flow_state (auth_code, user_id, code_challenge, method, sso_provider_id) "
                       "values (%s, %s, %s, %s, %s)", (code, user_id, challenge, method, sso_provider))
        return code

    def _return(self, redirect, account, challenge, method, sso_provider=None):
        """Sends the browser back with a code for the account, or with its error."""
        if account.get("error"):
            values = {"error": account["error"]}
            if account.get("error_description"):
                values["error_description"] = account["error_description"]
            raise web.HTTPFound(with_query(redirect, **values))

        def work():
            with self.db.owner() as cursor:
                user = self._account(cursor, account["email"], account.get("name", ""))
                return self._new_code(cursor, user[0], challenge, method, sso_provider)

        return work

    # Settings and provider sign-in -----------------------------------------------------

    async def get_settings(self, request):
        external = {"email": True}
        external.update({name: bool(self.settings["providers"].get(name, False)) for name in PROVIDERS})
        return web.json_response({"external": external, "disable_signup": False,
                                  "mailer_autoconfirm": bool(self.settings["autoconfirm"])})

    async def authorize(self, request):
        provider = request.query.get("provider", "")
        redirect = request.query.get("redirect_to", "")
        challenge = request.query.get("code_challenge")
        if not self.settings["providers"].get(provider):
            return refusal(400, "validation_failed", "Unsupported provider: provider is not enabled")
        if not loopback_redirect(redirect):
            return refusal(400, "validation_failed", "redirect_to is not allowed")
        if not challenge or request.query.get("code_challenge_method", "").lower() != "s256":
            return refusal(400, "validation_failed", "PKCE with the s256 method is required")
        account = self.accounts.get(provider, {"error": "access_denied", "error_description": "Nobody signed in."})
        code = await self.auth.blocking(self._return(redirect, account, challenge, "oauth"))
        raise web.HTTPFound(with_query(redirect, code=code))

    async def sso(self, request):
        body = await request.json()
        domain = str(body.get("domain", "")).strip().lower()
        redirect = str(body.get("redirect_to", ""))
        challenge = body.get("code_challenge")

        def work():
            with self.db.owner() as cursor:
                cursor.execute("select sso_provider_id from auth.sso_domains where domain = %s", (domain,))
                found = cursor.fetchone()
                return found and str(found[0])

        provider = await self.auth.blocking(work)
        if not provider:
            return refusal(404, "sso_provider_not_found", "No SSO provider assigned for this domain")
        if not loopback_redirect(redirect):
            return refusal(400, "validation_failed", "redirect_to is not allowed")
        flow = secrets.token_urlsafe(12)
        self.sso_flows[flow] = (domain, redirect, challenge, time.time() + FLOW_SECONDS, provider)
        url = f"http://{request.host}/auth/v1/sso/authorize?flow={flow}"
        if body.get("skip_http_redirect") is True:
            return web.json_response({"url": url})
        raise web.HTTPSeeOther(url)

    async def sso_authorize(self, request):
        flow = self.sso_flows.pop(request.query.get("flow", ""), None)
        if flow is None or flow[3] < time.time():
            return web.Response(status=404, text="This sign-in link has expired.")
        domain, redirect, challenge, _, provider = flow
        account = self.accounts.get("sso:" + domain) or self.accounts.get("sso") or {
            "error": "access_denied", "error_description": "Nobody signed in."}
        code = await self.auth.blocking(self._return(redirect, account, challenge, "sso/saml", provider))
        raise web.HTTPFound(with_query(redirect, code=code))

    async def pkce_grant(self, body):
        code = str(body.get("auth_code", ""))
        verifier = str(body.get("code_verifier", ""))

        def work():
            with self.db.owner() as cursor:
                cursor.execute("select user_id, code_challenge, method, created_at, used, sso_provider_id "
                               "from auth.flow_state where auth_code = %s for update", (code,))
                found = cursor.fetchone()
                if found is None or found[4]:
                    return refusal(404, "flow_state_not_found", "invalid flow state, no valid flow state found")
                user_id, challenge, method, created, _, provider = found
                age = datetime.datetime.now(datetime.timezone.utc) - created
                if age.total_seconds() > FLOW_SECONDS:
                    return refusal(400, "flow_state_expired", "The sign-in took too long. Try again.")
                if not challenge or not hmac.compare_digest(s256(verifier), challenge):
                    return refusal(400, "bad_code_verifier",
                                   "code challenge does not match previously saved code verifier")
                cursor.execute("update auth.flow_state set used = true where auth_code = %s", (code,))
                return web.json_response(self.auth.open_session(cursor, self.auth._user(cursor, user_id), method,
                                                                provider))

        answer = await self.auth.blocking(work)
        delay = float(self.settings["exchange_delay_ms"]) / 1000.0
        if delay > 0:
            await asyncio.sleep(delay)
        return answer

    # Identity tokens -------------------------------------------------------------------

    def _sign(self, claims):
        header = _b64url(json.dumps({"alg": "RS256", "typ": "JWT", "kid": "standin"}).encode())
        payload = _b64url(json.dumps(claims).encode())
        signature = self.id_token_key.sign(f"{header}.{payload}".encode(), padding.PKCS1v15(), hashes.SHA256())
        return f"{header}.{payload}.{_b64url(signature)}"

    def _claims_of(self, token):
        try:
            header, payload, signature = token.split(".")
            self.id_token_key.public_key().verify(_unb64url(signature), f"{header}.{payload}".encode(),
                                                  padding.PKCS1v15(), hashes.SHA256())
            return json.loads(_unb64url(payload))
        except (ValueError, InvalidSignature):
            return None

    async def id_token_grant(self, body):
        provider = str(body.get("provider", ""))
        claims = self._claims_of(str(body.get("id_token", "")))
        nonce = body.get("nonce")
        if not self.settings["providers"].get(provider):
            return refusal(400, "provider_disabled", "Unsupported provider: provider is not enabled")
        if claims is None or claims.get("exp", 0) <= time.time() or claims.get("provider") != provider:
            return refusal(400, "bad_jwt", "Bad ID token")
        # The provider's token carries the SHA-256 of the nonce the application made.
        if bool(nonce) != ("nonce" in claims):
            return refusal(400, "bad_jwt", "Passed nonce and nonce in id_token should either both exist or not.")
        if nonce and not hmac.compare_digest(hashlib.sha256(str(nonce).encode()).hexdigest(), str(claims["nonce"])):
            return refusal(400, "bad_jwt", "Nonces mismatch")

        def work():
            with self.db.owner() as cursor:
                user = self._account(cursor, claims["email"])
                return web.json_response(self.auth.open_session(cursor, user, "oauth"))

        return await self.auth.blocking(work)

    # Password recovery -----------------------------------------------------------------

    async def recover(self, request):
        body = await request.json()
        email = str(body.get("email", "")).strip().lower()
        challenge = body.get("code_challenge")
        redirect = request.query.get("redirect_to")
        if redirect is not None and not loopback_redirect(redirect):
            return refusal(400, "validation_failed", "redirect_to is not allowed")
        base = f"http://{request.host}"

        def work():
            with self.db.owner() as cursor:
                user = self.auth.user_by_email(cursor, email)
                if user is None:
                    return
                code = f"{secrets.randbelow(10 ** 6):06d}"
                token = secrets.token_urlsafe(24)
                cursor.execute("insert into auth.recovery (token, code, user_id, code_challenge, redirect_to) "
                               "values (%s, %s, %s, %s, %s)", (token, code, user[0], challenge, redirect))
                link = f"{base}/auth/v1/verify?" + urllib.parse.urlencode(
                    {"token": token, "type": "recovery", **({"redirect_to": redirect} if redirect else {})})
                self.mailbox.append((email, code, link))

        await self.auth.blocking(work)
        # The same answer whether or not the address has an account.
        return web.json_response({})

    @staticmethod
    def _spend(cursor, where, value):
        cursor.execute(f"select token, user_id, code_challenge, redirect_to, created_at from auth.recovery "
                       f"where {where} = %s and not used for update", (value,))
        rows = [r for r in cursor.fetchall()
                if (datetime.datetime.now(datetime.timezone.utc) - r[4]).total_seconds() <= RECOVERY_SECONDS]
        if not rows:
            return None
        cursor.execute("update auth.recovery set used = true where token = %s", (rows[0][0],))
        return rows[0]

    async def verify(self, request):
        body = await request.json()
        if body.get("type") != "recovery":
            return refusal(400, "validation_failed", "Only recovery is verified here")
        email = str(body.get("email", "")).strip().lower()
        code = str(body.get("token", ""))

        def work():
            with self.db.owner() as cursor:
                user = self.auth.user_by_email(cursor, email)
                spent = None
                if user is not None:
                    cursor.execute("select token from auth.recovery where user_id = %s and code = %s and not used",
                                   (user[0], code))
                    row = cursor.fetchone()
                    spent = self._spend(cursor, "token", row[0]) if row else None
                if spent is None:
                    return refusal(403, "otp_expired", "Token has expired or is invalid")
                return web.json_response(self.auth.open_session(cursor, user, "recovery"))

        return await self.auth.blocking(work)

    async def verify_link(self, request):
        token = request.query.get("token", "")

        def work():
            with self.db.owner() as cursor:
                spent = self._spend(cursor, "token", token)
                if spent is None:
                    return None, None
                _, user_id, challenge, redirect, _ = spent
                return redirect, self._new_code(cursor, user_id, challenge, "recovery")

        redirect, code = await self.auth.blocking(work)
        target = request.query.get("redirect_to") or redirect
        if not target or not loopback_redirect(target):
            return web.Response(status=400, text="This link can't be used here.")
        if code is None:
            raise web.HTTPSeeOther(with_query(target, error="access_denied", error_code="otp_expired",
                                              error_description="Email link is invalid or has expired"))
        raise web.HTTPSeeOther(with_query(target, code=code))

    # Test controls ---------------------------------------------------------------------

    async def admin_provider(self, request):
        body = await request.json()
        name = body["provider"]
        if "enabled" in body:
            self.settings["providers"][name] = bool(body["enabled"])
        if "email" in body or "error" in body:
            self.accounts[name] = {k: body[k] for k in ("email", "name", "error", "error_description") if k in body}
        return web.json_response({})

    async def admin_mailbox(self, request):
        text = "".join(f"{to}\t{code}\t{link}\n" for to, code, link in self.mailbox)
        return web.Response(text=text)

    async def admin_id_token(self, request):
        body = await request.json()
        now = int(time.time())
        claims = {"iss": "standin", "aud": "ostrel", "sub": body.get("sub", secrets.token_hex(8)),
                  "email": body["email"], "provider": body["provider"], "iat": now,
                  "exp": now + int(body.get("expires_in", 600))}
        if body.get("nonce_hash"):
            claims["nonce"] = body["nonce_hash"]
        return web.Response(text=self._sign(claims))
