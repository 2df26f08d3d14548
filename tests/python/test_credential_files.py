"""Damaged credential and key files: every error says which file, where and
what is wrong, and quotes nothing of what the file holds, whether it ends
a call (RuntimeError), a server's log line or a Slack notice."""

import json
import signal

import pytest

import _tarv_core as core
from test_serve import STARTED, WAIT, resource, signal_and_finish, stop_servers_left_running  # noqa: F401
from test_serve_own_state import OwnServer, lines_with
from test_serve_state_truth import wait_until

SECRET = "MARKERSECRET1x9"
ADC = ".config/gcloud/application_default_credentials.json"

ADC_USER = '{"type":"authorized_user","client_id":"id.apps","client_secret":"cs","refresh_token":"1//%s"}' % SECRET
# A service-account key whose PEM was pasted with its line breaks, which
# JSON does not allow inside a string.
PASTED_KEY = ('{"client_email":"sa@p.iam","private_key":"-----BEGIN PRIVATE KEY-----\nMIIEv%s\n'
              '-----END PRIVATE KEY-----\n","token_uri":"https://oauth2.googleapis.com/token"}' % SECRET)
PROFILE = "shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: w.duckdb\n"

CONNECTIONS = {
    "adc": "  type: bigquery\n  project: p\n  dataset: d\n",
    "keyfile": "  type: bigquery\n  project: p\n  dataset: d\n  method: service-account\n  keyfile: {dir}/key.json\n",
    "snowflake": ("  type: snowflake\n  account: ab12345\n  user: u\n  database: db\n  schema: s\n"
                  "  warehouse: w\n  privateKeyPath: {dir}/key.p8\n"),
    "profiles": "  type: dbt\n  profile: shop\n  profilesDir: {dir}/dbt\n",
}
FILES = {"adc": "home/" + ADC, "keyfile": "key.json", "snowflake": "key.p8", "profiles": "dbt/profiles.yml"}

# (connection, file text, what the message says)
CASES = {
    "ADC, a stray byte after the JSON": (
        "adc", ADC_USER + "x",
        "cannot parse ADC file: syntax error while parsing value - invalid literal; expected end of input "
        "at line 1 column 107"),
    "ADC, cut off inside the token": (
        "adc", ADC_USER[:-2],
        "cannot parse ADC file: syntax error while parsing value - invalid string: missing closing quote "
        "at line 1 column 104"),
    "ADC, nothing but the token": (
        "adc", '"1//%s"\n' % SECRET,
        "cannot parse ADC file: invalid type: string, expected internally tagged enum AdcFile at line 1 column 20"),
    "ADC, the token as its type": (
        "adc", '{"type": "1//%s"}' % SECRET,
        "cannot parse ADC file: unknown variant, expected `authorized_user` or `service_account` at line 1 column 29"),
    "ADC, a number too large": (
        "adc", ADC_USER.replace('"cs"', "111111111111e99999"),
        "cannot parse ADC file: number overflow parsing at line 1 column 83"),
    "keyfile, a key pasted with its line breaks": (
        "keyfile", PASTED_KEY,
        "cannot parse keyfile: syntax error while parsing value - invalid string: control character U+000A (LF) "
        "must be escaped to \\u000A or \\n at line 2 column 0"),
    "keyfile, cut off inside the key": (
        "keyfile", PASTED_KEY.replace("\n", "\\n")[:80],
        "cannot parse keyfile: syntax error while parsing value - invalid string: missing closing quote at line 1"),
    "keyfile, the key as a number": (
        "keyfile", '{"client_email":"sa@p.iam","private_key":12345678901234567890123,"token_uri":"https://t"}',
        "cannot parse keyfile: invalid type: floating point, expected a string at line 1 column 64"),
    "Snowflake key, a key on one line": (
        "snowflake", "-----BEGIN PRIVATE KEY-----MIIEv%s-----END PRIVATE KEY-----\n" % SECRET,
        "cannot parse PKCS#8 private key: "),
    "Snowflake key, a block of another label": (
        "snowflake", "-----BEGIN %s-----\nAAAA\n-----END %s-----\n" % (SECRET, SECRET),
        "cannot parse PKCS#8 private key: unexpected PEM block: expected PRIVATE KEY"),
    "Snowflake key, a damaged body": (
        "snowflake", "-----BEGIN PRIVATE KEY-----\nMIIEv%s\n-----END PRIVATE KEY-----\n" % SECRET,
        "cannot parse PKCS#8 private key: "),
    "profiles, a password indented too little": (
        "profiles", PROFILE + "password: %s\n" % SECRET,
        "failed to parse profiles.yml: password: invalid type: string, expected struct RawProfile "
        "at line 7 column 11"),
    "profiles, a target that is not text": (
        "profiles", PROFILE.replace("target: dev", "target: 1234567890"),
        "failed to parse profiles.yml: shop.target: invalid type: integer, expected a string at line 2 column 11"),
    "profiles, an escape that is no character": (
        "profiles", PROFILE + "extra:\n  password: \"\\U%08X\"\n" % 0xDEADBEEF,
        "failed to parse profiles.yml: invalid unicode at line 8 column 24"),
}
# What would show of each file if it were quoted.
MARKERS = [SECRET, "111111111111", "1234567890", str(0xDEADBEEF)]


def asset_resources(name, connection, directory):
    return "---\n".join([
        resource("Connection", name + "-wh", CONNECTIONS[connection].format(dir=directory)),
        resource("Conditions", name + "-ok", "- type: SQL\n  name: q\n  query: SELECT true\n"),
        resource("Sync", name + "-fix", "  run:\n    type: Command\n    args: ['true']\n"),
        resource("Asset", name, "  connection: %s-wh\n  onDrift:\n  - conditions: %s-ok\n    sync: %s-fix\n"
                 % (name, name, name)),
    ])


def write_damaged(root, connection, text):
    path = root / FILES[connection]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def assert_quotes_nothing(text):
    for marker in MARKERS:
        assert marker not in text, text


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_damaged_credential_file_ends_the_evaluation_naming_it_and_quoting_nothing(tmp_path, monkeypatch, case):
    connection, text, says = CASES[case]
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    write_damaged(tmp_path, connection, text)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "a.yaml").write_text(asset_resources("a", connection, tmp_path))
    core.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    with pytest.raises(RuntimeError) as raised:
        core.evaluate_all(str(tmp_path / "target"), [], str(tmp_path / "cache"))
    message = str(raised.value)
    assert says in message, message
    assert_quotes_nothing(message)


def test_a_damaged_profiles_file_listed_by_the_host_quotes_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".dbt").mkdir()
    (tmp_path / ".dbt" / "profiles.yml").write_text(CASES["profiles, a password indented too little"][1])
    with pytest.raises(RuntimeError) as raised:
        core.load_dbt_profiles()
    assert str(raised.value).startswith("failed to parse profiles.yml: password: invalid type: string"), raised.value
    assert_quotes_nothing(str(raised.value))


SERVED = ["ADC, a stray byte after the JSON", "keyfile, a key pasted with its line breaks",
          "Snowflake key, a block of another label", "profiles, a password indented too little"]


def test_a_server_logs_and_announces_damaged_credential_files_without_their_content(tmp_path, https_fake):
    slack = https_fake(["slack.com"])
    slack.script([{"method": "POST", "path": "/api/chat.postMessage",
                   "responses": [{"status": 200, "json": {"ok": True, "ts": "1.0"}}]}])
    state = tmp_path / "state"
    state.mkdir()
    (tmp_path / "tarv.yaml").write_text("tarvDir: %s\nnotify:\n  slack:\n    channel: '#ops'\n" % state)
    (tmp_path / "resources").mkdir()
    names = {}
    for i, case in enumerate(SERVED):
        connection, text, says = CASES[case]
        write_damaged(tmp_path, connection, text)
        names["a%d" % i] = says
        (tmp_path / "resources" / ("a%d.yaml" % i)).write_text(asset_resources("a%d" % i, connection, tmp_path))
    # A token read from a file keeps its line break: it is sent without it.
    env = dict(slack.env(), HOME=str(tmp_path / "home"), SLACK_BOT_TOKEN="xoxb-test\n")
    server = OwnServer(tmp_path, env, project_dir=str(tmp_path))
    texts = lambda name: [json.loads(r["body"])["text"] for r in slack.requests() if "Asset `%s`" % name in r["body"]]
    wait_until("a notice of each asset", lambda: all(texts(name) for name in names), server, timeout=WAIT)
    log = signal_and_finish(server, signal.SIGINT)
    for name, says in names.items():
        failed = lines_with(server, "evaluation failed", "asset=" + name)
        assert failed and all(says in line for line in failed), log
        assert all(says in text for text in texts(name)), texts(name)
    # Notices still in flight when the stop comes are dropped with the
    # stop; every one sent before it went through.
    assert "notification failed" not in log.split("received Ctrl-C")[0], log
    assert all(r["headers"]["authorization"] == "Bearer xoxb-test" for r in slack.requests())
    assert_quotes_nothing(log)
    assert_quotes_nothing(json.dumps([r["body"] for r in slack.requests()]))
