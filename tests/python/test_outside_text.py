"""Text from outside stays data: what a token endpoint (or whoever answers
for it) says never reaches an error, a log line or a Slack notice, apart
from its status and a plain OAuth error code."""

import json
import signal

import pytest

import _tarv_core as core
from test_credential_files import asset_resources
from test_serve import STARTED, WAIT, signal_and_finish, stop_servers_left_running  # noqa: F401
from test_serve_own_state import OwnServer, lines_with
from test_serve_state_truth import wait_until

MARKER = "MARKERSECRET7q2"
ADC = ".config/gcloud/application_default_credentials.json"
ADC_USER = json.dumps({"type": "authorized_user", "client_id": "id.apps", "client_secret": "cs-" + MARKER,
                       "refresh_token": "1//" + MARKER})
DESCRIPTION = "token revoked, sign in again at"

# (answer of the token endpoint, what the error says of it)
ANSWERS = {
    "a description with Slack markup and terminal sequences": (
        {"status": 400, "json": {"error": "invalid_grant", "error_description":
                                 "<!channel> " + DESCRIPTION + " <https://evil.example/|accounts.google.com>"
                                 "\x1b[2J\n2026-01-01T00:00:00.000000Z ERROR forged"}},
        "token endpoint answered 400 Bad Request: invalid_grant"),
    "a text body echoing the form": (
        {"status": 400, "body": "grant_type=refresh_token&refresh_token=1//%s&client_secret=cs-%s" % (MARKER, MARKER)},
        "token endpoint answered 400 Bad Request"),
    "a description naming the refresh token": (
        {"status": 400, "json": {"error": "invalid_grant", "error_description": "refresh token 1//%s is revoked" % MARKER}},
        "token endpoint answered 400 Bad Request: invalid_grant"),
    "a proxy's page echoing the client secret": (
        {"status": 502, "body": "<html><body>upstream refused client_secret=cs-%s\x1b]0;owned\x07</body></html>" % MARKER},
        "token endpoint answered 502 Bad Gateway"),
}
# What would show if any of the answers were quoted.
QUOTED = [MARKER, DESCRIPTION, "evil.example", "<!channel>", "\x1b", "forged", "upstream refused"]


def token_route(responses):
    return {"method": "POST", "host": "oauth2.googleapis.com", "path": "/token", "responses": responses}


def assert_quotes_nothing(text):
    for quoted in QUOTED:
        assert quoted not in text, (quoted, text)


@pytest.mark.parametrize("case", sorted(ANSWERS))
def test_a_token_error_quotes_nothing_of_the_answer(tmp_path, monkeypatch, https_fake, case):
    answer, says = ANSWERS[case]
    google = https_fake(["oauth2.googleapis.com"])
    google.script([token_route([answer])])
    for name, value in google.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home" / ADC).parent.mkdir(parents=True)
    (tmp_path / "home" / ADC).write_text(ADC_USER)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "a.yaml").write_text(asset_resources("a", "adc", tmp_path))
    core.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    with pytest.raises(RuntimeError) as raised:
        core.evaluate_all(str(tmp_path / "target"), [], str(tmp_path / "cache"))
    # evaluate_all names the asset and the condition after the error.
    assert str(raised.value).endswith("http error: " + says + " (asset 'a', condition 'q')"), raised.value
    assert_quotes_nothing(str(raised.value))
    assert len(google.requests()) == 1


def test_a_server_logs_and_announces_token_errors_without_the_answers(tmp_path, https_fake):
    fake = https_fake(["slack.com", "oauth2.googleapis.com"])
    answers = [ANSWERS[case][0] for case in sorted(ANSWERS)]
    fake.script([{"method": "POST", "host": "slack.com", "path": "/api/chat.postMessage",
                  "responses": [{"status": 200, "json": {"ok": True, "ts": "1.0"}}]},
                 token_route(answers)])
    state = tmp_path / "state"
    state.mkdir()
    (tmp_path / "tarv.yaml").write_text("tarvDir: %s\nnotify:\n  slack:\n    channel: '#ops'\n" % state)
    (tmp_path / "home" / ADC).parent.mkdir(parents=True)
    (tmp_path / "home" / ADC).write_text(ADC_USER)
    (tmp_path / "resources").mkdir()
    names = ["a%d" % i for i in range(len(answers))]
    for name in names:
        (tmp_path / "resources" / (name + ".yaml")).write_text(asset_resources(name, "adc", tmp_path))
    env = dict(fake.env(), HOME=str(tmp_path / "home"), SLACK_BOT_TOKEN="xoxb-test")
    server = OwnServer(tmp_path, env, project_dir=str(tmp_path))
    notices = lambda: [json.loads(r["body"])["text"] for r in fake.requests() if r["host"] == "slack.com"]
    token_requests = lambda: [r for r in fake.requests() if r["host"] == "oauth2.googleapis.com"]
    wait_until("every answer given and a notice of each asset",
               lambda: len(token_requests()) >= len(answers)
               and all(any("Asset `%s`" % name in text for text in notices()) for name in names),
               server, timeout=WAIT)
    log = signal_and_finish(server, signal.SIGINT)
    failed = lines_with(server, "evaluation failed")
    assert len(failed) >= len(answers), log
    for line in failed:
        assert "http error: token endpoint answered " in line, line
    for text in notices():
        assert "evaluation failed: " in text and "http error: token endpoint answered " in text, text
    # Each answer was seen, as its status and code alone.
    for _, says in ANSWERS.values():
        assert says in log, (says, log)
    assert_quotes_nothing(log)
    assert_quotes_nothing(json.dumps(notices(), ensure_ascii=False))
    # One event, one line: no line of the log was forged by an answer.
    assert not [line for line in log.splitlines() if "ERROR forged" in line], log
