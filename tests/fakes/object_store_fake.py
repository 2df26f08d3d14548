#!/usr/bin/python3
"""An in-memory S3 bucket service behind HTTPS, for tests (standard library only).

Started like https_fake.py (same command line and files). Requests that a
route of script.json matches are answered from the script (forced errors,
delays); every other request is served by the store:

  * every request must carry a valid Signature V4 made with the access key
    "AKIDFAKE" and the secret "fake-secret" (403 SignatureDoesNotMatch
    otherwise), and an x-amz-content-sha256 equal to the body's hash;
  * virtual-hosted addressing ({bucket}.s3.{region}.amazonaws.com/{key})
    and path-style addressing (localhost:{port}/{bucket}/{key});
  * PUT (with "If-None-Match: *": 412 when the key exists), GET, HEAD,
    DELETE (with "If-Match": 412 unless the ETag matches), and
    ListObjectsV2 with prefix, delimiter and pages of PAGE_SIZE keys.

The objects live in memory; tests read and seed them through the store
itself.
"""

import hashlib
import hmac
import os
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import https_fake  # noqa: E402

ACCESS_KEY = "AKIDFAKE"
SECRET = "fake-secret"
PAGE_SIZE = 2


def _quote(text):
    return urllib.parse.quote(text, safe="-_.~")


def _sign(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def _error(status, code, message=""):
    body = "<?xml version=\"1.0\"?><Error><Code>%s</Code><Message>%s</Message></Error>" % (code, escape(message))
    return {"status": status, "body": body, "headers": {"Content-Type": "application/xml"}}


class ObjectStoreFake(https_fake.HttpsFake):
    def __init__(self, directory):
        super().__init__(directory)
        self.objects = {}  # (bucket, key) -> (body, etag)
        self.store_lock = threading.Lock()
        self.version = 0

    def scripted(self, request):
        for route in self.load_script().get("routes", []):
            if self.matches(route, request):
                return True
        return False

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

    def address(self, request):
        host = request["host"]
        path = urllib.parse.urlsplit(request["path"]).path
        if host.endswith(".amazonaws.com") and ".s3." in host:
            return host.split(".s3.", 1)[0], urllib.parse.unquote(path[1:])
        bucket, _, key = path[1:].partition("/")
        return urllib.parse.unquote(bucket), urllib.parse.unquote(key)

    def answer(self, request):
        if self.scripted(request):
            return super().answer(request)
        import base64
        raw = base64.b64decode(request["body_base64"])
        problem = self.check_signature(request, raw)
        if problem:
            return _error(403, "SignatureDoesNotMatch", problem)
        bucket, key = self.address(request)
        method = request["method"]
        headers = request["headers"]
        with self.store_lock:
            if key == "" and method == "GET":
                return self.list(bucket, request["query"])
            current = self.objects.get((bucket, key))
            if method == "PUT":
                if headers.get("if-none-match") == "*" and current is not None:
                    return _error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold")
                self.version += 1
                etag = '"%d"' % self.version
                self.objects[(bucket, key)] = (request["body"], etag)
                return {"status": 200, "headers": {"ETag": etag}}
            if method in ("GET", "HEAD"):
                if current is None:
                    return _error(404, "NoSuchKey", "The specified key does not exist.")
                return {"status": 200, "body": current[0], "headers": {"ETag": current[1]}}
            if method == "DELETE":
                match = headers.get("if-match")
                if match is not None:
                    if current is None:
                        return _error(404, "NoSuchKey", "The specified key does not exist.")
                    if match != current[1]:
                        return _error(412, "PreconditionFailed", "ETag does not match")
                self.objects.pop((bucket, key), None)
                return {"status": 204}
        return _error(400, "InvalidRequest", "not supported by the fake")

    def list(self, bucket, query):
        prefix = query.get("prefix", [""])[0]
        delimiter = query.get("delimiter", [""])[0]
        start = int(query.get("continuation-token", ["0"])[0])
        keys = []
        for b, k in sorted(self.objects):
            if b != bucket or not k.startswith(prefix):
                continue
            if delimiter and delimiter in k[len(prefix):]:
                continue
            keys.append(k)
        page = keys[start:start + PAGE_SIZE]
        truncated = start + PAGE_SIZE < len(keys)
        body = "<?xml version=\"1.0\"?><ListBucketResult><Name>%s</Name>" % escape(bucket)
        body += "".join("<Contents><Key>%s</Key></Contents>" % escape(k) for k in page)
        body += "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")
        if truncated:
            body += "<NextContinuationToken>%d</NextContinuationToken>" % (start + PAGE_SIZE)
        body += "</ListBucketResult>"
        return {"status": 200, "body": body, "headers": {"Content-Type": "application/xml"}}


if __name__ == "__main__":
    https_fake.main(ObjectStoreFake)
