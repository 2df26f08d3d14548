import ast
import json
import os
import re
import sqlite3
import subprocess

import pytest

import _tarv_core as core


def make_project(root, export=True, connection="wh"):
    state = root / "state"
    core.init_workspace(str(root), str(state))
    text = "tarvDir: %s\n" % state
    if export:
        text += "export:\n  connection: %s\n  dataset: main\n" % connection
    (root / "tarv.yaml").write_text(text)
    resources = root / "resources"
    resources.mkdir(exist_ok=True)
    (resources / "connection.yaml").write_text(
        "apiVersion: tarv.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: wh\n"
        "spec:\n  type: duckdb\n  path: %s\n" % (root / "warehouse.duckdb"))
    db = sqlite3.connect(str(state / "logs.db"))
    db.execute("INSERT INTO evaluate_logs VALUES ('e1','c','a','SQL','2024-01-01T00:00:00Z',"
               "'2024-01-01T00:00:01Z','Ready','','2024-01-01')")
    db.execute("INSERT INTO sync_logs VALUES ('x1','run','a','sync','s','f',0,NULL,'/e','2024-01-01')")
    db.commit()
    db.close()
    return state


def test_export_dry_run_counts_without_an_export_section(tmp_path, monkeypatch):
    make_project(tmp_path, export=False)
    monkeypatch.chdir(tmp_path)
    assert core.export_dry_run() == (
        '[{"table":"evaluate_logs","count":1},{"table":"sync_logs","count":1,"file_count":1},'
        '{"table":"sync_evaluations","count":0}]')
    assert json.loads(core.export_dry_run(select="sync_evaluations")) == [
        {"table": "sync_evaluations", "count": 0}]
    with pytest.raises(RuntimeError, match="^unknown table: Sync_Logs$"):
        core.export_dry_run("Sync_Logs")


def test_export_dry_run_raises_a_broken_configuration(tmp_path, monkeypatch):
    (tmp_path / "tarv.yaml").write_text("export: [\n")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^yaml parse error: "):
        core.export_dry_run()


def test_export_logs_all_or_one_table(tmp_path, monkeypatch):
    state = make_project(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert core.export_logs(select="sync_logs") == '[{"table":"sync_logs","rows_exported":1}]'
    assert json.loads(core.export_logs()) == [
        {"table": "evaluate_logs", "rows_exported": 1},
        {"table": "sync_logs", "rows_exported": 0},
        {"table": "sync_evaluations", "rows_exported": 0},
    ]
    assert (state / "watermarks" / "sync_logs.json").read_text() == '{"last_rowid":1}'
    assert not (state / "watermarks" / "_last_export_time").exists()
    assert json.loads(core.export_dry_run())[0]["count"] == 0
    with pytest.raises(RuntimeError, match="^unknown table: nope$"):
        core.export_logs("nope")


def test_export_logs_errors(tmp_path, monkeypatch):
    make_project(tmp_path, export=False)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^I/O error: export not configured in tarv.yaml$"):
        core.export_logs()
    (tmp_path / "tarv.yaml").write_text("tarvDir: %s\nexport:\n  connection: wh\n  dataset: main\n"
                                        % (tmp_path / "absent"))
    # A state directory that does not exist is named, with what to do;
    # the dry run opens the same log store.
    absent = tmp_path / "absent"
    for call in (core.export_logs, core.export_dry_run):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == ("log error: sqlite error: %s: unable to open database file (the directory %s does "
                                "not exist; create it first, with init_workspace(tarv_dir='%s') or mkdir -p -- '%s')"
                                % (absent / "logs.db", absent, absent, absent)), call
    assert not absent.exists()
    # What the message says to do is what it takes.
    core.init_workspace(str(tmp_path), tarv_dir=str(absent))
    assert [t["count"] for t in json.loads(core.export_dry_run())] == [0, 0, 0]
    (tmp_path / "tarv.yaml").write_text("tarvDir: %s\nexport:\n  connection: other\n  dataset: main\n"
                                        % (tmp_path / "state"))
    # A connection that no resource defines: the setting and its file are
    # named.
    with pytest.raises(RuntimeError) as e:
        core.export_logs(resources_dir="resources")
    assert str(e.value) == ("unresolved reference: Connection 'other' not found "
                            "(referred to by export.connection in tarv.yaml)")


@pytest.mark.parametrize("state", [
    "it's", "back\\new", "two words $HOME `id`", "line\nbreak", "flip\u202eover",
    "\u0641\u0631\u0648\u0634\u200c\u0647\u0627", "-dash", "-p", "--help",
], ids=["quote", "backslash", "shell-syntax", "line-break", "bidi-control", "persian", "dash", "dash-p",
        "dash-help"])
def test_the_missing_state_directory_hint_can_be_pasted_as_it_stands(tmp_path, monkeypatch, state):
    """Both ways the message names make exactly the directory tarv.yaml
    names, pasted as the message shows them; the message stays on one line
    and shows no bidi control raw."""
    monkeypatch.chdir(tmp_path)
    # A JSON string is a YAML double-quoted scalar.
    (tmp_path / "tarv.yaml").write_text("tarvDir: %s\n" % json.dumps(state))
    with pytest.raises(RuntimeError) as e:
        core.export_dry_run()
    message = str(e.value)
    assert not any(c in message for c in "\n\u202e"), ascii(message)
    found = re.search(r"; create it first, with init_workspace\(tarv_dir=(.*?)\) or (mkdir .*)\)$", message)
    assert found, ascii(message)
    python_literal, command = found.groups()

    # The command as the message shows it, options and all: a path that
    # begins with '-' is no option to it.
    shells = ["bash"] if "$'" in command else ["sh", "bash"]
    for shell in shells:
        place = tmp_path / shell
        place.mkdir()
        subprocess.run([shell, "-c", command], cwd=place, check=True)
        assert os.listdir(os.fsencode(place)) == [os.fsencode(state)], shell

    assert ast.literal_eval(python_literal) == state
    core.init_workspace(str(tmp_path), tarv_dir=ast.literal_eval(python_literal))
    assert [t["count"] for t in json.loads(core.export_dry_run())] == [0, 0, 0]


def test_try_export_is_gated_and_never_raises(tmp_path, monkeypatch):
    state = make_project(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert core.try_export() is None
    marker = state / "watermarks" / "_last_export_time"
    assert marker.exists()
    assert json.loads(core.export_dry_run())[0]["count"] == 0
    first = marker.read_text()

    db = sqlite3.connect(str(state / "logs.db"))
    db.execute("INSERT INTO evaluate_logs VALUES ('e2','c','a','SQL','2024-01-01T00:00:00Z',"
               "'2024-01-01T00:00:01Z','Ready','','2024-01-01')")
    db.commit()
    db.close()
    # Within the interval: nothing happens.
    assert core.try_export("resources", ".") is None
    assert marker.read_text() == first
    assert json.loads(core.export_dry_run())[0]["count"] == 1


def test_try_export_returns_none_without_configuration(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert core.try_export() is None
    (tmp_path / "tarv.yaml").write_text("export: [\n")
    assert core.try_export(project_dir=str(tmp_path)) is None


def test_try_export_warns_about_a_missing_connection(run_python, tmp_path):
    state = make_project(tmp_path, connection="other")
    code = "import _tarv_core as c, os; os.chdir(%r); print(c.try_export())" % str(tmp_path)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None"
    assert "export: failed to resolve connection" in r.stderr
    assert "unresolved reference: Connection 'other' not found (referred to by export.connection in tarv.yaml)" \
        in r.stderr
    assert "I/O error" not in r.stderr
    assert not (state / "watermarks" / "_last_export_time").exists()


def test_rows_of_a_recreated_log_database_reach_the_warehouse_once(tmp_path, monkeypatch):
    """logs.db deleted after an export and made anew: its rows start again
    at row id 1 under the old watermarks and are exported all the same,
    whether the new database is smaller than the old watermark or grows
    past it. The watermark files keep their form."""
    state = make_project(tmp_path)
    monkeypatch.chdir(tmp_path)

    def add(ids):
        db = sqlite3.connect(str(state / "logs.db"))
        db.executemany("INSERT INTO evaluate_logs VALUES (?,'c','a','SQL','2024-01-01T00:00:00Z',"
                       "'2024-01-01T00:00:01Z','Ready','','2024-01-01')", [(i,) for i in ids])
        db.commit()
        db.close()

    def recreate():
        for name in ("logs.db", "logs.db-wal", "logs.db-shm"):
            (state / name).unlink(missing_ok=True)
        core.export_dry_run()  # opens the new database, as the log writer does

    def exported(select="evaluate_logs"):
        return json.loads(core.export_logs(select=select))[0]["rows_exported"]

    add(["e%d" % i for i in range(2, 6)])
    assert exported() == 5
    assert (state / "watermarks" / "evaluate_logs.json").read_text() == '{"last_rowid":5}'

    recreate()
    add(["n1", "n2"])
    assert json.loads(core.export_dry_run(select="evaluate_logs"))[0]["count"] == 2
    assert exported() == 2
    recreate()
    add(["m%d" % i for i in range(1, 9)])
    assert json.loads(core.export_dry_run(select="evaluate_logs"))[0]["count"] == 8
    assert exported() == 8
    assert exported() == 0
    assert (state / "watermarks" / "evaluate_logs.json").read_text() == '{"last_rowid":8}'

    out = subprocess.run(["duckdb", str(tmp_path / "warehouse.duckdb"),
                          "SELECT count(*) AS n, count(DISTINCT evaluation_id) AS d FROM main.evaluate_logs", "-json"],
                         capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [{"n": 15, "d": 15}]


@pytest.mark.parametrize("host, ready", [
    (None, False),  # no host command on the search path
    ("true", False),  # the host prints nothing
    ("echo '[]'", False),
    ("echo '[{\"table\":\"evaluate_logs\",\"count\":0}]'", False),
    ("echo '[{\"table\":\"sync_logs\",\"count\":4},{\"table\":\"evaluate_logs\",\"count\":0}]'", False),
    ("echo '[{\"table\":\"sync_logs\",\"count\":0}]'", True),
    ("echo '[{\"table\":\"sync_logs\",\"count\":2}]'", False),
    ("echo 'no such table' >&2; exit 1", False),
    ("echo '[{\"table\":\"sync_logs\",\"count\":0}]'; exit 1", False),
])
def test_the_generated_export_asset_drifts_unless_the_host_reports_nothing_to_export(tmp_path, monkeypatch, host, ready):
    make_project(tmp_path)
    target = tmp_path / "target"
    core.compile_assets(str(tmp_path / "resources"), str(target), str(tmp_path))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if host is not None:
        (bin_dir / "tarv").write_text("#!/bin/sh\n" + host + "\n")
        (bin_dir / "tarv").chmod(0o755)
    monkeypatch.setenv("PATH", "%s:/usr/bin:/bin" % bin_dir)
    [result] = json.loads(core.evaluate_all(str(target), ["tarv-export-sync_logs"], str(tmp_path / "cache")))
    assert result["ready"] is ready, result
