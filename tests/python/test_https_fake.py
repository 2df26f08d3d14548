"""The HTTPS fake seen from pytest: its certificate, script and record."""

import http.client
import socket
import ssl


def _get(fake, host, path, body=None):
    context = ssl.create_default_context(cafile=fake.ca)
    conn = http.client.HTTPSConnection("127.0.0.1", fake.port, context=context, timeout=10)
    # Connect to the fake but check the certificate for the production name.
    conn.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", fake.port), timeout=10),
                                    server_hostname=host)
    conn.request("POST" if body is not None else "GET", path, body=body,
                 headers={"Host": host, "Content-Type": "application/json"} if body is not None else {"Host": host})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def test_fake_serves_script_under_production_name_and_records(https_fake):
    fake = https_fake(["hooks.example.test"])
    fake.script([{"method": "POST", "path": "/api/x",
                  "responses": [{"status": 200, "json": {"ok": True}}, {"status": 429, "body": "slow down"}]}])
    assert _get(fake, "hooks.example.test", "/api/x", body=b'{"a":1}') == (200, b'{"ok": true}')
    assert _get(fake, "hooks.example.test", "/api/x", body=b"{}") == (429, b"slow down")
    assert _get(fake, "hooks.example.test", "/api/x", body=b"{}")[0] == 429  # the last answer repeats
    assert _get(fake, "hooks.example.test", "/other")[0] == 404
    recorded = fake.requests()
    assert [r["path"] for r in recorded] == ["/api/x"] * 3 + ["/other"]
    assert recorded[0]["json"] == {"a": 1}
    assert recorded[0]["host"] == "hooks.example.test"
    assert [r["connection"] for r in recorded] == [1, 2, 3, 4]
    assert fake.connections() == 4
    env = fake.env()
    assert env["TARV_HTTP_CONNECT_TO"] == "hooks.example.test:443:127.0.0.1:%d" % fake.port
    assert env["SSL_CERT_FILE"] == fake.ca


def test_certificate_does_not_cover_other_names(https_fake):
    fake = https_fake(["a.example.test"])
    try:
        _get(fake, "b.example.test", "/")
    except ssl.SSLCertVerificationError:
        return
    raise AssertionError("a certificate for another host name was accepted")


def test_fake_keeps_connections_alive_until_told_to_end_them(https_fake):
    fake = https_fake(["a.example.test"])
    fake.script([{"path": "/once", "responses": [{"status": 200, "body": "bye", "close": True}]}])
    context = ssl.create_default_context(cafile=fake.ca)
    conn = http.client.HTTPSConnection("a.example.test", context=context, timeout=10)
    conn.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", fake.port), timeout=10),
                                    server_hostname="a.example.test")
    for path in ("/a", "/b", "/once"):
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        assert response.getheader("Content-Length") is not None
    assert conn.sock.recv(1) == b""  # closed by the fake after "/once"
    conn.close()
    assert [r["connection"] for r in fake.requests()] == [1, 1, 1]
    assert fake.connections() == 1
