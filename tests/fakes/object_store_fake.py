#!/usr/bin/python3
"""An in-memory object store (S3 and GCS) behind HTTPS, for tests (standard library only).

Started like https_fake.py (same command line and files). Requests that a
route of script.json matches are answered from the script (forced errors,
delays); a scripted response {"store": true} (with an optional
"delay_ms") lets the store answer that request after all. Every other
request is served by the store. Both protocols share one set of buckets.

A listing that never ends: a scripted response {"listing": "repeat"}
answers a listing request with its page of the store and says that more
follow, always with the same page token "again"; {"listing": "endless"}
says so with a new token each time, the keys of each page followed by
"endless_keys" made-up keys (default 0).

S3 (every host but the two Google ones):
  * every request must carry a valid Signature V4 made with the access key
    "AKIDFAKE" and the secret "fake-secret" (403 SignatureDoesNotMatch
    otherwise), and an x-amz-content-sha256 equal to the body's hash;
  * virtual-hosted addressing ({bucket}.s3.{region}.amazonaws.com/{key})
    and path-style addressing (localhost:{port}/{bucket}/{key});
  * PUT (with "If-None-Match: *": 412 when the key exists), GET, HEAD,
    DELETE (with "If-Match": 412 unless the ETag matches), and
    ListObjectsV2 with prefix, delimiter and pages of PAGE_SIZE keys.

Google OAuth2 (oauth2.googleapis.com, POST /token):
  * the refresh-token grant of client "fake-client-id" with secret
    "fake-client-secret" and refresh token "fake-refresh-token";
  * the JWT-bearer grant with an RS256 assertion whose claims ask for a
    devstorage scope and name this endpoint as audience (the signature
    itself is not checked);
  each answer gives a new token, "ya29.fake-{n}" with n counting from 1
  (the file tokens in the fake's directory holds the last n); anything
  else is 400 invalid_grant.

GCS JSON API (storage.googleapis.com):
  * every request must carry "Authorization: Bearer {token}" with a token
    this fake gave out and did not revoke (401 otherwise); a token given
    out is revoked by writing it as a line of revoked_tokens in the
    fake's directory;
  * object names are one path segment: a "/" left unencoded in the path
    is not found, as by the real service;
  * POST /upload/storage/v1/b/{bucket}/o?uploadType=media&name={name}
    (with ifGenerationMatch: 412 unless the generation matches, 0 meaning
    no object), GET .../b/{bucket}/o/{name} (metadata, or the body with
    alt=media and the generation in x-goog-generation), DELETE (with
    ifGenerationMatch), and listing GET .../b/{bucket}/o with prefix,
    delimiter and pages of PAGE_SIZE names.

The objects live in memory; tests read and seed them through the store
itself.
"""

import base64
import hashlib
import hmac
import json
import os
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_fake  # noqa: E402

ACCESS_KEY = "AKIDFAKE"
SECRET = "fake-secret"
PAGE_SIZE = 2

OAUTH_HOST = "oauth2.googleapis.com"
GCS_HOST = "storage.googleapis.com"
TOKEN_URL = "https://oauth2.googleapis.com/token"
CLIENT = ("fake-client-id", "fake-client-secret", "fake-refresh-token")


def _quote(text):
    return urllib.parse.quote(text, safe="-_.~")


def _sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def _error(status, code, message=""):
    body = "<?xml version=\"1.0\"?><Error><Code>%s</Code><Message>%s</Message></Error>" % (code, escape(message))
    return {"status": status, "body": body, "headers": {"Content-Type": "application/xml"}}


def _gcs_error(status, message):
    return {"status": status, "json": {"error": {"code": status, "message": message,
                                                 "errors": [{"message": message}]}}}


def _b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class ObjectStoreFake(https_fake.HttpsFake):
    def __init__(self, directory):
        super().__init__(directory)
        self.objects = {}  # (bucket, key) -> (body bytes, version number)
        self.store_lock = threading.Lock()
        self.version = 0
        self.tokens = set()

    # ---- dispatch ----------------------------------------------------------

    def answer(self, request):
        delay = 0
        for route in self.load_script().get("routes", []):
            if self.matches(route, request):
                scripted = super().answer(request)
                if scripted.get("listing"):
                    request["listing"] = scripted
                elif not scripted.get("store"):
                    return scripted
                delay = scripted.get("delay_ms", 0)
                break
        if request["host"] == OAUTH_HOST:
            response = self.token(request)
        elif request["host"] == GCS_HOST:
            response = self.gcs(request)
        else:
            response = self.s3(request)
        if delay:
            response = dict(response, delay_ms=delay)
        return response

    # ---- S3 ----------------------------------------------------------------

    def check_signature(self, request, raw_body):
        headers = request["headers"]
        auth = headers.get("authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "missing Signature V4 authorization"
        fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        credential = fields["Credential"].split("/")
        if credential[0] != ACCESS_KEY:
            return "unknown access key"
        date, region, service = credential[1], credential[2], credential[3]
        payload_hash = headers.get("x-amz-content-sha256", "")
        if payload_hash != hashlib.sha256(raw_body).hexdigest():
            return "x-amz-content-sha256 does not match the body"
        signed = fields["SignedHeaders"].split(";")
        for required in ("host", "x-amz-date", "x-amz-content-sha256"):
            if required not in signed:
                return "header %s is not signed" % required
        split = urllib.parse.urlsplit(request["path"])
        query = sorted((_quote(k), _quote(v)) for k, v in
                       urllib.parse.parse_qsl(split.query, keep_blank_values=True))
        canonical = "\n".join([
            request["method"], split.path, "&".join("%s=%s" % kv for kv in query),
            "".join("%s:%s\n" % (h, " ".join(headers.get(h, "").split())) for h in signed),
            ";".join(signed), payload_hash])
        scope = "/".join([date, region, service, "aws4_request"])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", headers.get("x-amz-date", ""), scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key = _sign(("AWS4" + SECRET).encode(), date)
        for part in (region, service, "aws4_request"):
            key = _sign(key, part)
        expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, fields["Signature"]):
            return "signature does not match"
        return None

    def s3_address(self, request):
        host = request["host"]
        path = urllib.parse.urlsplit(request["path"]).path
        if host.endswith(".amazonaws.com") and ".s3." in host:
            return host.split(".s3.", 1)[0], urllib.parse.unquote(path[1:])
        bucket, _, key = path[1:].partition("/")
        return urllib.parse.unquote(bucket), urllib.parse.unquote(key)

    def s3(self, request):
        raw = base64.b64decode(request["body_base64"])
        problem = self.check_signature(request, raw)
        if problem:
            return _error(403, "SignatureDoesNotMatch", problem)
        bucket, key = self.s3_address(request)
        method = request["method"]
        headers = request["headers"]
        with self.store_lock:
            if key == "" and method == "GET":
                prefix = request["query"].get("prefix", [""])[0]
                delimiter = request["query"].get("delimiter", [""])[0]
                token = request["query"].get("continuation-token", ["0"])[0]
                page, more, token = self.listing_page(request, bucket, prefix, delimiter, token)
                body = "<?xml version=\"1.0\"?><ListBucketResult><Name>%s</Name>" % escape(bucket)
                body += "".join("<Contents><Key>%s</Key></Contents>" % escape(k) for k in page)
                body += "<IsTruncated>%s</IsTruncated>" % ("true" if more else "false")
                if more:
                    body += "<NextContinuationToken>%s</NextContinuationToken>" % token
                body += "</ListBucketResult>"
                return {"status": 200, "body": body, "headers": {"Content-Type": "application/xml"}}
            current = self.objects.get((bucket, key))
            etag = None if current is None else '"%d"' % current[1]
            if method == "PUT":
                if headers.get("if-none-match") == "*" and current is not None:
                    return _error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")
                version = self.store(bucket, key, raw)
                return {"status": 200, "headers": {"ETag": '"%d"' % version}}
            if method in ("GET", "HEAD"):
                if current is None:
                    return _error(404, "NoSuchKey", "The specified key does not exist.")
                return {"status": 200, "body": current[0], "headers": {"ETag": etag}}
            if method == "DELETE":
                match = headers.get("if-match")
                if match is not None:
                    if current is None:
                        return _error(404, "NoSuchKey", "The specified key does not exist.")
                    if match != etag:
                        return _error(412, "PreconditionFailed", "ETag does not match")
                self.objects.pop((bucket, key), None)
                return {"status": 204}
        return _error(400, "InvalidRequest", "not supported by the fake")

    # ---- shared by both protocols ------------------------------------------

    def store(self, bucket, key, body):
        self.version += 1
        self.objects[(bucket, key)] = (body, self.version)
        return self.version

    def listing_page(self, request, bucket, prefix, delimiter, token):
        """A listing's page for the token given: its keys, whether more
        follow, and the token of the next page."""
        start = int(token) if token.isdigit() else 0
        page, more = self.page(bucket, prefix, delimiter, start)
        scripted = request.get("listing") or {}
        mode = scripted.get("listing")
        if mode == "repeat":
            return page, True, "again"
        if mode == "endless":
            made_up = scripted.get("endless_keys", 0)
            page = page + ["%sendless-%d-%d.json" % (prefix, start, i) for i in range(made_up)]
            return page, True, str(start + PAGE_SIZE)
        return page, more, str(start + PAGE_SIZE)

    def page(self, bucket, prefix, delimiter, start):
        """One page of the keys directly under `prefix`, and whether more follow."""
        keys = []
        for b, k in sorted(self.objects):
            if b != bucket or not k.startswith(prefix):
                continue
            if delimiter and delimiter in k[len(prefix):]:
                continue
            keys.append(k)
        return keys[start:start + PAGE_SIZE], start + PAGE_SIZE < len(keys)

    # ---- Google OAuth2 -----------------------------------------------------

    def grant_problem(self, form):
        grant = form.get("grant_type")
        if grant == "refresh_token":
            given = (form.get("client_id"), form.get("client_secret"), form.get("refresh_token"))
            return None if given == CLIENT else "unknown client or refresh token"
        if grant == "urn:ietf:params:oauth:grant-type:jwt-bearer":
            parts = form.get("assertion", "").split(".")
            if len(parts) != 3:
                return "assertion is not a JWT"
            try:
                header = json.loads(_b64url(parts[0]))
                claims = json.loads(_b64url(parts[1]))
            except ValueError:
                return "assertion does not decode"
            if header.get("alg") != "RS256":
                return "assertion is not RS256"
            if "devstorage" not in claims.get("scope", ""):
                return "assertion asks for no storage scope"
            if claims.get("aud") != TOKEN_URL or claims.get("exp", 0) < time.time():
                return "assertion has a wrong audience or expired"
            return None
        return "unsupported grant type"

    def token(self, request):
        if request["method"] != "POST" or request["path_only"] != "/token":
            return {"status": 404, "json": {"error": "not_found"}}
        problem = self.grant_problem(dict(request.get("form", [])))
        if problem:
            return {"status": 400, "json": {"error": "invalid_grant", "error_description": problem}}
        with self.store_lock:
            token = "ya29.fake-%d" % (len(self.tokens) + 1)
            self.tokens.add(token)
            path = os.path.join(self.directory, "tokens")
            with open(path + ".tmp", "w") as f:
                f.write("%d\n" % len(self.tokens))
            os.replace(path + ".tmp", path)
        return {"status": 200, "json": {"access_token": token, "expires_in": 3599, "token_type": "Bearer"}}

    # ---- GCS ---------------------------------------------------------------

    def token_valid(self, request):
        auth = request["headers"].get("authorization", "")
        if not auth.startswith("Bearer "):
            return False
        token = auth[len("Bearer "):]
        try:
            with open(os.path.join(self.directory, "revoked_tokens")) as f:
                if token in f.read().split():
                    return False
        except FileNotFoundError:
            pass
        with self.store_lock:
            return token in self.tokens

    def gcs(self, request):
        if not self.token_valid(request):
            return _gcs_error(401, "Invalid Credentials")
        method = request["method"]
        path = request["path_only"]
        query = {k: v[0] for k, v in request["query"].items()}
        with self.store_lock:
            if path.startswith("/upload/storage/v1/b/"):
                bucket, _, rest = path[len("/upload/storage/v1/b/"):].partition("/")
                if method != "POST" or rest != "o" or query.get("uploadType") != "media" or "name" not in query:
                    return _gcs_error(400, "unsupported upload")
                bucket, name = urllib.parse.unquote(bucket), query["name"]
                current = self.objects.get((bucket, name))
                if not self.generation_matches(query, current):
                    return _gcs_error(412, "At least one of the pre-conditions you specified did not hold.")
                version = self.store(bucket, name, base64.b64decode(request["body_base64"]))
                return {"status": 200, "json": self.metadata(bucket, name, version)}
            if not path.startswith("/storage/v1/b/"):
                return _gcs_error(404, "Not Found")
            bucket, _, rest = path[len("/storage/v1/b/"):].partition("/")
            bucket = urllib.parse.unquote(bucket)
            if rest == "o" and method == "GET":
                page, more, token = self.listing_page(request, bucket, query.get("prefix", ""),
                                                      query.get("delimiter", ""), query.get("pageToken", "0"))
                listing = {"kind": "storage#objects", "items": [self.listed(bucket, k) for k in page]}
                if more:
                    listing["nextPageToken"] = token
                return {"status": 200, "json": listing}
            if not rest.startswith("o/") or "/" in rest[2:]:
                return _gcs_error(404, "Not Found")
            name = urllib.parse.unquote(rest[2:])
            current = self.objects.get((bucket, name))
            if current is None:
                return _gcs_error(404, "No such object: %s/%s" % (bucket, name))
            if method == "GET":
                if query.get("alt") == "media":
                    return {"status": 200, "body": current[0],
                            "headers": {"Content-Type": "application/octet-stream",
                                        "x-goog-generation": str(current[1])}}
                return {"status": 200, "json": self.metadata(bucket, name, current[1])}
            if method == "DELETE":
                if not self.generation_matches(query, current):
                    return _gcs_error(412, "At least one of the pre-conditions you specified did not hold.")
                del self.objects[(bucket, name)]
                return {"status": 204}
        return _gcs_error(400, "not supported by the fake")

    @staticmethod
    def generation_matches(query, current):
        wanted = query.get("ifGenerationMatch")
        if wanted is None:
            return True
        return int(wanted) == (0 if current is None else current[1])

    def listed(self, bucket, name):
        """A listed item: the object's metadata, or a made-up one's name."""
        if (bucket, name) not in self.objects:
            return {"kind": "storage#object", "bucket": bucket, "name": name}
        return self.metadata(bucket, name, self.objects[(bucket, name)][1])

    def metadata(self, bucket, name, version):
        return {"kind": "storage#object", "bucket": bucket, "name": name, "generation": str(version),
                "size": str(len(self.objects[(bucket, name)][0]))}


if __name__ == "__main__":
    https_fake.main(ObjectStoreFake)
