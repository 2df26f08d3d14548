import json
import os

import pytest

import _tarv_core as core


def test_init_workspace_lays_out_the_state_directory(tmp_path):
    state = tmp_path / "state"
    assert core.init_workspace(str(tmp_path / "proj"), str(state)) is None
    assert (tmp_path / "proj" / "resources").is_dir()
    assert (state / "config.yaml").read_bytes() == b"backend:\n  type: local\n"
    assert (state / "logs.db").is_file()
    assert (state / "watermarks").is_dir()
    assert not (state / "logs").exists()

    (state / "watermarks" / "sync_logs.json").write_text("{}")
    (state / "watermarks" / "_last_export_time").write_text("1")
    core.init_workspace(str(tmp_path / "proj"), str(state))
    assert (state / "watermarks" / "sync_logs.json").exists()

    (state / "logs.db").unlink()
    core.init_workspace(str(tmp_path / "proj"), tarv_dir=str(state))
    assert sorted(p.name for p in (state / "watermarks").iterdir()) == ["_last_export_time"]


def test_init_workspace_defaults_to_dot_tarv_under_home(run_python, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    code = "import _tarv_core as c, os; os.chdir(%r); c.init_workspace()" % str(tmp_path)
    r = run_python(code, env_extra={"HOME": str(home)})
    assert r.returncode == 0, r.stderr
    assert (home / ".tarv" / "logs.db").is_file()
    assert (tmp_path / "resources").is_dir()


def test_init_workspace_errors_are_runtime_errors(tmp_path):
    (tmp_path / "blocker").write_text("x")
    with pytest.raises(RuntimeError, match="^I/O error: "):
        core.init_workspace(str(tmp_path / "blocker"), str(tmp_path / "s"))


def test_write_init_dbt_files_returns_the_written_paths(tmp_path):
    (tmp_path / "resources").mkdir()
    proj = tmp_path / "shop"
    proj.mkdir()
    (proj / "dbt_project.yml").write_text("name: shop\n")
    entries = [{"projectDir": str(proj), "profile": "a", "target": "dev", "extra": 1},
               {"projectDir": str(proj), "profile": "a", "target": None}]
    out = core.write_init_dbt_files(str(tmp_path), json.dumps(entries))
    assert out == json.dumps({"connectionPath": str(tmp_path / "resources" / "connection.yaml"),
                              "originPath": str(tmp_path / "resources" / "origin.yaml")}, separators=(",", ":"))
    text = (tmp_path / "resources" / "connection.yaml").read_text()
    assert "name: a-dev\n" in text and "  name: a\n" in text
    # A second call does nothing once origin.yaml exists.
    assert core.write_init_dbt_files(str(tmp_path), "[]") == '{"connectionPath":null,"originPath":null}'


def test_write_init_dbt_files_relative_base_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "resources").mkdir()
    (tmp_path / "p").mkdir()
    (tmp_path / "p" / "dbt_project.yml").write_text("name: p\n")
    out = json.loads(core.write_init_dbt_files(".", json.dumps([{"projectDir": "p", "profile": "x"}])))
    assert out == {"connectionPath": "./resources/connection.yaml", "originPath": "./resources/origin.yaml"}


@pytest.mark.parametrize("entries, message", [
    ("{}", "invalid type"),
    ('[{"profile": "a"}]', "missing field `projectDir`"),
    ("not json", ""),
])
def test_write_init_dbt_files_rejects_bad_entries(tmp_path, entries, message):
    with pytest.raises(RuntimeError, match=message):
        core.write_init_dbt_files(str(tmp_path), entries)


@pytest.mark.parametrize("name,shown", [
    ("nowhere", "nowhere"),
    # An escape sequence or a bidi control in the directory is shown
    # escaped: it neither reaches the terminal nor reorders the message.
    ("nonex\x1b[31m\u202eevil", "nonex\\u001b[31m\\u202eevil"),
])
def test_write_init_dbt_files_missing_project(tmp_path, name, shown):
    (tmp_path / "resources").mkdir()
    missing = str(tmp_path / name)
    with pytest.raises(RuntimeError) as e:
        core.write_init_dbt_files(str(tmp_path), json.dumps([{"projectDir": missing, "profile": "a"}]))
    assert str(e.value) == "dbt_project.yml not found in " + str(tmp_path) + "/" + shown
    assert not os.path.exists(tmp_path / "resources" / "connection.yaml")
