"""Second factors under /auth/v1: authenticator-app codes (RFC 6238: HMAC-SHA-1, 30-second
steps, six digits, one step of drift either way), whose verified code raises the session to
aal2, and passkey sign-in, whose assertions python3-fido2 verifies against the credential's
public key for the configured relying party and origin. The test controls make factors,
passkey credentials and recovery codes as the account's web page would."""

import base64
import datetime
import hashlib
import hmac
import secrets
import struct
import time
import uuid

from aiohttp import web
from cryptography.hazmat.primitives.asymmetric import ec
from fido2 import cbor
from fido2.client import ClientData
from fido2.cose import ES256
from fido2.ctap2 import AttestedCredentialData, AuthenticatorData
from fido2.server import Fido2Server
from fido2.utils import websafe_decode, websafe_encode
from fido2.webauthn import PublicKeyCredentialRpEntity

from auth import refusal

CHALLENGE_SECONDS = 300


def totp(secret_base32, at, step=30, digits=6):
    key = base64.b32decode(secret_base32 + "=" * (-len(secret_base32) % 8), casefold=True)
    digest = hmac.new(key, struct.pack(">Q", int(at // step)), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    number = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(number % 10 ** digits).zfill(digits)


def totp_matches(secret, code, now=None):
    now = time.time() if now is None else now
    return any(hmac.compare_digest(totp(secret, now + drift * 30), str(code)) for drift in (-1, 0, 1))


class Mfa:
    def __init__(self, auth, settings):
        self.auth = auth
        self.db = auth.db
        self.settings = settings
        self.passkey_challenges = {}   # challenge id -> (challenge bytes, expiry)

    def routes(self):
        return [
            web.post("/auth/v1/factors/{factor}/challenge", self.challenge),
            web.post("/auth/v1/factors/{factor}/verify", self.verify),
            web.post("/auth/v1/passkeys/authentication/options", self.passkey_options),
            web.post("/auth/v1/passkeys/authentication/verify", self.passkey_verify),
        ]

    def admin_routes(self):
        return [
            web.post("/__standin/factors", self.admin_factor),
            web.post("/__standin/passkeys", self.admin_passkey),
            web.post("/__standin/recovery-codes", self.admin_recovery_codes),
            web.post("/__standin/profile-flags", self.admin_profile_flags),
        ]

    # Authenticator-app codes -----------------------------------------------------------

    def _factor_of(self, cursor, claims, factor_id):
        try:
            uuid.UUID(factor_id)
        except ValueError:
            return None
        cursor.execute("select id, factor_type, status, secret from auth.mfa_factors where id = %s and user_id = %s",
                       (factor_id, claims["sub"]))
        return cursor.fetchone()

    async def challenge(self, request):
        claims, problem = self.auth.bearer_claims(request)
        if problem:
            return problem
        factor_id = request.match_info["factor"]

        def work():
            with self.db.owner() as cursor:
                if not self.auth.live_session(cursor, claims):
                    return refusal(403, "session_not_found", "Session from session_id claim in JWT does not exist")
                factor = self._factor_of(cursor, claims, factor_id)
                if factor is None:
                    return refusal(404, "mfa_factor_not_found", "Factor not found")
                if factor[1] != "totp":
                    return refusal(422, "mfa_factor_type_unsupported", "This factor is verified with a passkey")
                cursor.execute("insert into auth.mfa_challenges (factor_id) values (%s) returning id", (factor_id,))
                challenge_id = cursor.fetchone()[0]
                expires = int(time.time()) + CHALLENGE_SECONDS
                return web.json_response({"id": str(challenge_id), "type": "totp", "expires_at": expires})

        return await self.auth.blocking(work)

    async def verify(self, request):
        claims, problem = self.auth.bearer_claims(request)
        if problem:
            return problem
        factor_id = request.match_info["factor"]
        body = await request.json()
        challenge_id = str(body.get("challenge_id", ""))
        code = str(body.get("code", ""))

        def work():
            with self.db.owner() as cursor:
                if not self.auth.live_session(cursor, claims):
                    return refusal(403, "session_not_found", "Session from session_id claim in JWT does not exist")
                factor = self._factor_of(cursor, claims, factor_id)
                if factor is None:
                    return refusal(404, "mfa_factor_not_found", "Factor not found")
                try:
                    uuid.UUID(challenge_id)
                except ValueError:
                    return refusal(404, "mfa_challenge_not_found", "Challenge not found")
                cursor.execute("select created_at, verified_at from auth.mfa_challenges "
                               "where id = %s and factor_id = %s for update", (challenge_id, factor_id))
                found = cursor.fetchone()
                if found is None:
                    return refusal(404, "mfa_challenge_not_found", "Challenge not found")
                created, verified = found
                age = datetime.datetime.now(datetime.timezone.utc) - created
                if verified is not None or age.total_seconds() > CHALLENGE_SECONDS:
                    return refusal(422, "mfa_challenge_expired", "MFA challenge has expired, verify against another challenge")
                if not totp_matches(factor[3], code):
                    return refusal(422, "mfa_verification_failed", "Invalid TOTP code entered")
                cursor.execute("update auth.mfa_challenges set verified_at = now() where id = %s", (challenge_id,))
                cursor.execute("update auth.mfa_factors set status = 'verified', updated_at = now() where id = %s",
                               (factor_id,))
                session_id = claims["session_id"]
                cursor.execute("update auth.sessions set aal = 'aal2', later_methods = later_methods || '{totp}' "
                               "where id = %s", (session_id,))
                cursor.execute("update auth.refresh_tokens set revoked = true where session_id = %s", (session_id,))
                user = self.auth._user(cursor, claims["sub"])
                return web.json_response(self.auth.session_answer(cursor, user, session_id))

        return await self.auth.blocking(work)

    # Passkeys --------------------------------------------------------------------------

    def _server(self):
        rp = PublicKeyCredentialRpEntity(self.settings["rp_id"], "Ostrel")
        origin = self.settings["origin"]
        return Fido2Server(rp, verify_origin=lambda seen: seen == origin)

    async def passkey_options(self, request):
        challenge = secrets.token_bytes(32)
        challenge_id = str(uuid.uuid4())
        now = time.time()
        self.passkey_challenges = {k: v for k, v in self.passkey_challenges.items() if v[1] > now}
        self.passkey_challenges[challenge_id] = (challenge, now + CHALLENGE_SECONDS)
        allowed = []
        if self.settings.get("passkey_allow_credentials"):
            def work():
                with self.db.owner() as cursor:
                    cursor.execute("select credential_id from auth.webauthn_credentials order by created_at")
                    return [{"type": "public-key", "id": websafe_encode(bytes(r[0]))} for r in cursor.fetchall()]
            allowed = await self.auth.blocking(work)
        return web.json_response({
            "challenge_id": challenge_id,
            "options": {"challenge": websafe_encode(challenge), "timeout": 60000, "rpId": self.settings["rp_id"],
                        "userVerification": "preferred", "allowCredentials": allowed},
        })

    async def passkey_verify(self, request):
        body = await request.json()
        pending = self.passkey_challenges.pop(str(body.get("challenge_id", "")), None)
        if pending is None:
            return refusal(400, "webauthn_challenge_not_found", "Passkey challenge not found")
        challenge, expiry = pending
        if expiry < time.time():
            return refusal(400, "webauthn_challenge_expired", "Passkey challenge has expired")
        credential = body.get("credential") if isinstance(body.get("credential"), dict) else {}
        response = credential.get("response") if isinstance(credential.get("response"), dict) else {}
        try:
            credential_id = websafe_decode(str(credential.get("rawId", "")))
            client_data = ClientData(websafe_decode(str(response.get("clientDataJSON", ""))))
            auth_data = AuthenticatorData(websafe_decode(str(response.get("authenticatorData", ""))))
            signature = websafe_decode(str(response.get("signature", "")))
        except Exception as error:   # anything unreadable is a failed verification
            return refusal(400, "webauthn_verification_failed", f"The passkey answer could not be read: {error}")

        def work():
            with self.db.owner() as cursor:
                cursor.execute("select user_id, public_key from auth.webauthn_credentials where credential_id = %s",
                               (credential_id,))
                found = cursor.fetchone()
                if found is None:
                    return refusal(404, "webauthn_credential_not_found", "Passkey not found")
                user_id, public_key = found
                stored = AttestedCredentialData.create(b"\0" * 16, credential_id, ES256(cbor.decode(bytes(public_key))))
                state = {"challenge": websafe_encode(challenge), "user_verification": "preferred"}
                try:
                    self._server().authenticate_complete(state, [stored], credential_id, client_data, auth_data,
                                                         signature)
                except ValueError as error:
                    return refusal(400, "webauthn_verification_failed", str(error))
                return web.json_response(self.auth.open_session(cursor, self.auth._user(cursor, user_id), "passkey"))

        return await self.auth.blocking(work)

    # Test controls ---------------------------------------------------------------------

    def _user_id(self, cursor, email):
        user = self.auth.user_by_email(cursor, email)
        if user is None:
            raise web.HTTPBadRequest(text=f"no user {email}")
        return user[0]

    async def admin_factor(self, request):
        body = await request.json()
        secret = base64.b32encode(secrets.token_bytes(20)).decode().rstrip("=")

        def work():
            with self.db.owner() as cursor:
                cursor.execute("insert into auth.mfa_factors (user_id, friendly_name, factor_type, status, secret) "
                               "values (%s, %s, %s, %s, %s) returning id",
                               (self._user_id(cursor, body["email"]), body.get("friendly_name"),
                                body.get("factor_type", "totp"), body.get("status", "verified"), secret))
                return str(cursor.fetchone()[0])

        factor_id = await self.auth.blocking(work)
        return web.Response(text=f"{factor_id}\t{secret}")

    async def admin_passkey(self, request):
        body = await request.json()
        x = int.from_bytes(websafe_decode(body["x"]), "big")
        y = int.from_bytes(websafe_decode(body["y"]), "big")
        key = ES256.from_cryptography_key(ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key())

        def work():
            with self.db.owner() as cursor:
                cursor.execute("insert into auth.webauthn_credentials (user_id, friendly_name, credential_id, public_key) "
                               "values (%s, %s, %s, %s) returning id",
                               (self._user_id(cursor, body["email"]), body.get("friendly_name"),
                                websafe_decode(body["credential_id"]), cbor.encode(dict(key))))
                return str(cursor.fetchone()[0])

        return web.Response(text=await self.auth.blocking(work))

    async def admin_recovery_codes(self, request):
        body = await request.json()

        def work():
            with self.db.owner() as cursor:
                user_id = self._user_id(cursor, body["email"])
                for code in body["codes"]:
                    cursor.execute("insert into public.recovery_codes (user_id, code_hash) values (%s, %s)",
                                   (user_id, hashlib.sha256(code.encode()).hexdigest()))

        await self.auth.blocking(work)
        return web.json_response({})

    async def admin_profile_flags(self, request):
        body = await request.json()

        def work():
            with self.db.owner() as cursor:
                cursor.execute("update public.profiles set second_step_required = %s where user_id = %s",
                               (bool(body.get("second_step_required")), self._user_id(cursor, body["email"])))

        await self.auth.blocking(work)
        return web.json_response({})
