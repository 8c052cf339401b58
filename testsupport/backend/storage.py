"""Object storage under /storage/v1: uploads into a bucket as the signed-in user, subject to
the bucket's access rules on storage.objects. An existing object is replaced only when the
request asks for it (x-upsert: true)."""

import asyncio
import uuid

import psycopg2
from aiohttp import web


def refusal(status, error, message):
    return web.json_response({"statusCode": str(status), "error": error, "message": message}, status=status)


class Storage:
    def __init__(self, database, claims_of):
        self.db = database
        self.claims_of = claims_of

    def routes(self):
        return [web.post("/storage/v1/object/{bucket}/{path:.+}", self.upload)]

    async def upload(self, request):
        claims, problem = self.claims_of(request)
        if problem:
            return problem
        if claims.get("role") != "authenticated":
            return refusal(403, "Unauthorized", "You must be signed in to upload")
        bucket = request.match_info["bucket"]
        path = request.match_info["path"]
        if any(part in ("", ".", "..") for part in path.split("/")):
            return refusal(400, "Invalid key", "The object path is not valid")
        data = await request.read()
        upsert = request.headers.get("x-upsert", "false").lower() == "true"

        def work():
            with self.db.owner() as cursor:
                cursor.execute("select 1 from storage.buckets where id = %s", (bucket,))
                if cursor.fetchone() is None:
                    return refusal(404, "Bucket not found", "Bucket not found")
            try:
                # No RETURNING: that would need a rule letting the caller read objects back.
                object_id = uuid.uuid4()
                with self.db.as_request(claims) as cursor:
                    statement = ("insert into storage.objects (id, bucket_id, name, data) values (%s, %s, %s, %s)")
                    if upsert:
                        statement += " on conflict (bucket_id, name) do update set data = excluded.data"
                    cursor.execute(statement, (str(object_id), bucket, path, psycopg2.Binary(data)))
            except psycopg2.errors.UniqueViolation:
                return refusal(409, "Duplicate", "The resource already exists")
            except psycopg2.errors.InsufficientPrivilege:
                return refusal(403, "Unauthorized", "new row violates row-level security policy")
            return web.json_response({"Key": f"{bucket}/{path}", "Id": str(object_id)})

        return await asyncio.get_running_loop().run_in_executor(None, work)
