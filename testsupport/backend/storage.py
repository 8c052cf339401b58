"""Object storage under /storage/v1: uploads into a bucket as the signed-in user, subject to
the bucket's access rules on storage.objects. An existing object is replaced only when the
request asks for it (x-upsert: true). The body is the object itself, or a multipart form whose
file part is (as a browser or the official client sends it). As on the hosted service, a
refused upload answers HTTP 400 with the refusal's own status in the body's "statusCode"."""

import asyncio
import uuid

import psycopg2
from aiohttp import web


def refusal(status, error, message):
    return web.json_response({"statusCode": str(status), "error": error, "message": message}, status=400)


async def object_bytes(request):
    """The object of an upload: the whole body, or the file part of a multipart form (read
    from the body the stand-in already took in, so not from the stream)."""
    body = await request.read()
    if not request.content_type.startswith("multipart/"):
        return body
    boundary = request.content_type_params.get("boundary") if hasattr(request, "content_type_params") else None
    if boundary is None:
        boundary = dict(p.strip().partition("=")[::2] for p in request.headers["Content-Type"].split(";")[1:]).get("boundary")
    if not boundary:
        return None
    chosen = None
    for part in body.split(b"--" + boundary.strip('"').encode())[1:]:
        if part.startswith(b"--"):
            break
        head, _, data = part.partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        disposition = next((line for line in head.decode("utf-8", "replace").split("\r\n")
                            if line.lower().startswith("content-disposition")), "")
        if "filename=" in disposition:
            return data
        if chosen is None and 'name="cacheControl"' not in disposition:
            chosen = data
    return chosen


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
        data = await object_bytes(request)
        if data is None:
            return refusal(400, "InvalidRequest", "The form holds no file")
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
