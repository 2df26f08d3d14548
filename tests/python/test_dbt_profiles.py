import os
import shutil

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "dbt")

CALL = "import _tarv_core as c\ntry:\n    print(c.load_dbt_profiles())\nexcept RuntimeError as e:\n    print('ERR', e)"


def test_lists_the_profiles_of_the_home_directory(run_python, tmp_path):
    (tmp_path / ".dbt").mkdir()
    shutil.copy(os.path.join(FIXTURES, "home_profiles.yml"), tmp_path / ".dbt" / "profiles.yml")
    r = run_python(CALL, env_extra={"HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        '{"profiles":[{"defaultTarget":"prod","name":"analytics","targets":["prod"]},'
        '{"defaultTarget":"dev","name":"shop","targets":["dev","prod"]}]}\n'
    )


def test_missing_and_broken_files_raise_the_error_text(run_python, tmp_path):
    r = run_python(CALL, env_extra={"HOME": str(tmp_path)})
    assert r.stdout == "ERR profiles.yml not found at %s\n" % os.path.join(str(tmp_path), ".dbt", "profiles.yml")
    (tmp_path / ".dbt").mkdir()
    (tmp_path / ".dbt" / "profiles.yml").write_text("config:\n  use_colors: false\n")
    r = run_python(CALL, env_extra={"HOME": str(tmp_path)})
    assert r.stdout.startswith("ERR failed to parse profiles.yml: ")
    assert "missing field `target`" in r.stdout


def test_empty_mapping_gives_no_profiles(run_python, tmp_path):
    (tmp_path / ".dbt").mkdir()
    (tmp_path / ".dbt" / "profiles.yml").write_text("{}\n")
    r = run_python(CALL, env_extra={"HOME": str(tmp_path)})
    assert r.stdout == '{"profiles":[]}\n'
