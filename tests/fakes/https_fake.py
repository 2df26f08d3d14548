#!/usr/bin/python3
"""Scripted HTTPS fakes of the cloud services, for tests (standard library only).

A fake runs as its own process, serves HTTPS on 127.0.0.1 with a server
certificate from a throw-away test CA (made with the `openssl` command in
the fake's directory), records every request and answers from a script.
Tests point the production host names at it with TARV_HTTP_CONNECT_TO and
trust its CA with SSL_CERT_FILE.

Command line:
    /usr/bin/python3 tests/fakes/https_fake.py --dir DIR --host H [--host H ...]
It prints one JSON line {"port": N, "ca": PATH} on standard output once it
listens, and exits when its standard input is closed. With --no-record it
keeps no requests.jsonl (long runs whose requests nobody reads).

Files in DIR:
    script.json    read anew on every request (tests may rewrite it at any time):
        {"routes": [{"method": "POST", "host": "oauth2.googleapis.com",
                     "path": "/token",            # exact, without the query
                     "path_prefix": "/bigquery",  # or a prefix
                     "responses": [{"status": 200, "json": {...}},
                                   {"status": 500, "body": "text",
                                    "headers": {"X-A": "b"}, "delay_ms": 100},
                                   {"body": "0123", "repeat": 1000,  # the body 1000 times
                                    "gzip": true},  # sent gzip-encoded
                                   {"status": 200, "close": true},  # then the connection is closed
                                   {"drop": true}]}]}  # closed at once, no answer
        Every key of a route is optional. The first route that matches a
        request answers it with its next response; the last response then
        repeats. Without a matching route the answer is 404.
        Connections are kept alive (HTTP/1.1, a Content-Length on every
        answer) until the client closes them; "close" ends one after its
        answer and "drop" before any, without a word, as a server whose
        keep-alive time ran out does.
    requests.jsonl one JSON object per request, appended before the answer
        is sent: method, host, path (with query), query, headers (names in
        lower case), body (text), body_base64, connection (the number of
        the connection it came on, from 1), and when the body is of that
        type: form (list of [name, value] in order), json, multipart (list
        of {name, filename, content_type, data}).
    connections    the number of connections accepted so far (TLS handshake done).

Fakes with behaviour of their own subclass HttpsFake, override answer(),
and call main(TheirClass) from their own file in this directory.

From Python tests: FakeProcess(directory, hosts) starts a fake the same way
and gives its port, environment, script writer and recorded requests.
"""

import argparse
import base64
import email.parser
import email.policy
import gzip
import http.server
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import urllib.parse


# ---- certificates -----------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(directory, hosts):
    """Makes ca.pem, server.pem and server.key in `directory` for `hosts`."""
    os.makedirs(directory, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", "-new", *ec, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "2", "-subj", "/CN=tarv test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=tarv test server", cwd=directory)
    names = ",".join(["DNS:" + h for h in hosts] + ["DNS:localhost", "IP:127.0.0.1"])
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", str(secrets.randbits(63)), "-days", "2",
             "-extfile", "server.ext", "-out", "server.pem", cwd=directory)
    return (os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"),
            os.path.join(directory, "server.key"))


# ---- requests ---------------------------------------------------------------

def _parse_multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        disposition = part.get("Content-Disposition", "")
        params = dict(part.get_params(header="content-disposition") or [])
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "name": params.get("name"),
            "filename": params.get("filename"),
            "content_type": part.get("Content-Type"),
            "disposition": disposition,
            "data": payload.decode("utf-8", "replace"),
        })
    return parts


def describe_request(handler, body):
    """The recorded form of one request (see the module documentation)."""
    split = urllib.parse.urlsplit(handler.path)
    host = (handler.headers.get("Host") or "").rsplit(":", 1)[0]
    record = {
        "method": handler.command,
        "host": host,
        "path": handler.path,
        "path_only": split.path,
        "query": urllib.parse.parse_qs(split.query, keep_blank_values=True),
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body.decode("utf-8", "replace"),
        "body_base64": base64.b64encode(body).decode(),
        "connection": handler.connection_number,
    }
    content_type = handler.headers.get("Content-Type") or ""
    if content_type.startswith("application/x-www-form-urlencoded"):
        record["form"] = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
    elif content_type.startswith("application/json"):
        try:
            record["json"] = json.loads(body)
        except ValueError:
            pass
    elif content_type.startswith("multipart/form-data"):
        record["multipart"] = _parse_multipart(content_type, body)
    return record


# ---- the server -------------------------------------------------------------

class HttpsFake:
    """Base fake: records requests and answers from script.json."""

    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.script_text = None
        self.served = {}
        self.connections = 0
        self.recording = True

    def count_connection(self):
        """Numbers a new connection and notes the count in `connections`."""
        with self.lock:
            self.connections += 1
            number = self.connections
            path = os.path.join(self.directory, "connections")
            with open(path + ".tmp", "w") as f:
                f.write("%d\n" % number)
            os.replace(path + ".tmp", path)
        return number

    def record(self, request):
        if not self.recording:
            return
        with self.lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "a") as f:
                f.write(json.dumps(request) + "\n")

    def load_script(self):
        try:
            with open(os.path.join(self.directory, "script.json")) as f:
                text = f.read()
        except FileNotFoundError:
            text = '{"routes": []}'
        with self.lock:
            if text != self.script_text:
                self.script_text = text
                self.served = {}
        return json.loads(text)

    @staticmethod
    def matches(route, request):
        if "method" in route and route["method"] != request["method"]:
            return False
        if "host" in route and route["host"] != request["host"]:
            return False
        if "path" in route and route["path"] != request["path_only"]:
            return False
        if "path_prefix" in route and not request["path_only"].startswith(route["path_prefix"]):
            return False
        return True

    def answer(self, request):
        """Returns the response dict for a recorded request."""
        for index, route in enumerate(self.load_script().get("routes", [])):
            if self.matches(route, request):
                responses = route.get("responses") or [{"status": 200}]
                with self.lock:
                    n = self.served.get(index, 0)
                    self.served[index] = n + 1
                return responses[min(n, len(responses) - 1)]
        return {"status": 404, "json": {"error": "no scripted answer",
                                        "method": request["method"], "path": request["path"]}}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread: made
        # while accepting, one slow client's handshake would hold up every
        # other connection's accept, and on a loaded machine the clients
        # would time out waiting for the fake rather than for an answer.
        try:
            self.request.do_handshake()
        except OSError as error:
            # As when accepting: a client that gives up or does not trust
            # the certificate is no failure of the fake's.
            raise ConnectionAbortedError("TLS handshake failed: %s" % error)
        super().setup()
        self.connection_number = self.server.fake.count_connection()

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        fake = self.server.fake
        request = describe_request(self, body)
        fake.record(request)
        response = fake.answer(request)
        delay = response.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if response.get("drop"):
            self.close_connection = True
            return
        if "json" in response:
            payload = json.dumps(response["json"]).encode()
            content_type = "application/json"
        else:
            payload = response.get("body", "")
            if isinstance(payload, str):
                payload = payload.encode()
            content_type = "text/plain"
        payload *= response.get("repeat", 1)
        extra = {}
        if response.get("gzip"):
            payload = gzip.compress(payload)
            extra["Content-Encoding"] = "gzip"
        try:
            self.send_response(response.get("status", 200))
            headers = {"Content-Type": content_type}
            headers.update(extra)
            headers.update(response.get("headers", {}))
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        if response.get("close"):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Several servers of one test connect at once: with the default
    # backlog of 5 the kernel drops their connection requests, and each
    # dropped one is tried again only a second or more later.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that gives up (a time-out test) is not the fake's
        # failure; anything else is shown on standard error.
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, TimeoutError)) and "EOF" not in str(error):
            import traceback
            traceback.print_exc()


def main(fake_class=HttpsFake, argv=None):
    import ssl
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--no-record", action="store_true")
    args = parser.parse_args(argv)
    ca, cert, key = make_certificates(args.dir, args.host)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = _Server(("127.0.0.1", 0), _Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.fake = fake_class(args.dir)
    server.fake.recording = not args.no_record
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1], "ca": ca}) + "\n")
    sys.stdout.flush()
    sys.stdin.read()  # until the test closes our standard input
    os._exit(0)  # at once, even with answers still waiting out a delay


# ---- use from Python tests --------------------------------------------------

class FakeProcess:
    """Starts a fake process and talks to it through its directory."""

    def __init__(self, directory, hosts, script="https_fake.py"):
        self.directory = str(directory)
        self.hosts = list(hosts)
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), script)
        args = ["/usr/bin/python3", path, "--dir", self.directory]
        for h in self.hosts:
            args += ["--host", h]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.process.kill()
            raise RuntimeError("the HTTPS fake did not start")
        info = json.loads(line)
        self.port = info["port"]
        self.ca = info["ca"]

    def env(self):
        """The environment that sends the fake's host names to it: straight
        to it (a proxy named by the inherited environment would be asked
        for the real host instead) and trusting its CA."""
        hosts = ",".join(self.hosts)
        return {
            "TARV_HTTP_CONNECT_TO": ",".join("%s:443:127.0.0.1:%d" % (h, self.port) for h in self.hosts),
            "SSL_CERT_FILE": self.ca,
            "no_proxy": hosts,
            "NO_PROXY": hosts,
        }

    def script(self, routes):
        with open(os.path.join(self.directory, "script.json.tmp"), "w") as f:
            json.dump({"routes": routes}, f)
        os.replace(os.path.join(self.directory, "script.json.tmp"), os.path.join(self.directory, "script.json"))

    def requests(self):
        try:
            with open(os.path.join(self.directory, "requests.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def connections(self):
        """The number of connections accepted so far."""
        try:
            with open(os.path.join(self.directory, "connections")) as f:
                return int(f.read())
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


if __name__ == "__main__":
    main()
