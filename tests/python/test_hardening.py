"""Hostile and careless input at the module boundary: odd argument objects,
NUL bytes, Ctrl-C during a call, odd resource files and hand-edited target
directories."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _tarv_core as core
import test_dbt_origins as dbt_origins
from child_signals import AS_AT_A_TERMINAL
from test_dbt_origins import fake_dbt  # noqa: F401


def command_asset(name, run, sync_args=("true",), post_args=None):
    """The compiled text of an asset with one Command condition."""
    text = textwrap.dedent(f"""\
        apiVersion: tarv.dev/v1alpha1
        kind: Asset
        metadata:
          name: {name}
        spec:
          onDrift:
          - conditions:
            - type: Command
              name: check
              run: {json.dumps(list(run))}
            conditionsRef: checks
            sync:
              run:
                type: Command
                args: {json.dumps(list(sync_args))}
        """)
    if post_args:
        text += "      post:\n        type: Command\n        args: %s\n" % json.dumps(list(post_args))
    return text + "    syncRefName: rebuild\n  modelName: %s\n" % name


def make_target(tmp_path, assets, graph=None):
    target = tmp_path / "target"
    (target / "assets").mkdir(parents=True)
    nodes = [{"name": name, "kind": "Asset", "tags": []} for name in assets]
    (target / "graph.json").write_text(json.dumps(graph or {"nodes": nodes, "edges": []}))
    for name, text in assets.items():
        (target / "assets" / (name + ".yaml")).write_text(text)
    return target


# --- arguments ---------------------------------------------------------------

def test_a_list_whose_len_lies_is_iterated(run_python, tmp_path):
    target = make_target(tmp_path, {"a": command_asset("a", ["true"])})
    # Before, the reported length went to vector::reserve and aborted the
    # interpreter: run it in a child so a regression fails just this test.
    code = textwrap.dedent(f"""
        import json, _tarv_core as core
        class Lying(list):
            def __len__(self):
                return 2**62
        out = core.evaluate_all({str(target)!r}, Lying(["a"]), {str(tmp_path / "cache")!r})
        print([r["assetName"] for r in json.loads(out)])
        core.list_resources({str(target)!r}, Lying())
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == "['a']"


def test_an_iterable_that_fails_raises_its_own_error():
    class Broken(list):
        def __iter__(self):
            raise LookupError("no items")

    with pytest.raises(LookupError, match="no items"):
        core.list_resources("/nonexistent", Broken())


@pytest.mark.parametrize("call", [
    lambda: core.compile_assets("res\0ources", "target"),
    lambda: core.compile_assets("resources", "tar\0get"),
    lambda: core.evaluate_all("target\0", []),
    lambda: core.evaluate_all("target", ["a\0b"]),
    lambda: core.evaluate_all("target", [], "cache\0"),
    lambda: core.execute_sync_proposal('{"_yaml": "x"}\0', "sync"),
    lambda: core.init_workspace("base\0dir"),
])
def test_text_arguments_with_a_nul_are_refused(call):
    with pytest.raises(ValueError, match="^embedded null character$"):
        call()


# --- NUL bytes in commands ---------------------------------------------------

NUL_CASES = {
    # field named in the error, condition fields in YAML
    "program": ("run", 'run: ["touch\\0X", "%s"]'),
    "argument": ("run", 'run: ["touch", "%s\\0TAIL"]'),
    "env name": ("env", 'run: ["touch", "%s"]\n      env: {"A\\0B": "1"}'),
    "env value": ("env", 'run: ["touch", "%s"]\n      env: {"A": "1\\0B"}'),
}


@pytest.mark.parametrize("case", sorted(NUL_CASES))
def test_nul_in_a_command_of_a_resource_is_refused_naming_the_field(tmp_path, case):
    field, fields = NUL_CASES[case]
    marker = tmp_path / "ran"
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "checks.yaml").write_text(textwrap.dedent("""\
        apiVersion: tarv.dev/v1alpha1
        kind: Conditions
        metadata:
          name: checks
        spec:
        - type: Command
          name: check
        """) + "  " + (fields % marker).replace("\n      ", "\n  ") + "\n")
    with pytest.raises(RuntimeError, match="embedded NUL byte in `%s`" % field):
        core.compile_assets(str(resources), str(tmp_path / "target"))
    assert not marker.exists()


def test_nul_in_a_sync_step_of_a_proposal_is_refused(tmp_path):
    marker = tmp_path / "ran"
    proposal = {"_yaml": command_asset("a", ["true"], sync_args=["touch", str(marker) + "\0TAIL"])}
    with pytest.raises(RuntimeError, match="embedded NUL byte in `args`"):
        core.execute_sync_proposal(json.dumps(proposal), "sync", cache_dir=str(tmp_path / "cache"))
    assert not marker.exists()
    assert not (tmp_path / "ran\0TAIL").exists()


# --- Ctrl-C ------------------------------------------------------------------

def processes_of(owner, command_line):
    """The pids of the processes that the test `owner` (its directory)
    started, their environment holding its mark (`TARV_TEST_OWNER`), and
    whose command line (its NUL-ended arguments, as bytes) `command_line`
    accepts. Another run of the same test starts the same commands."""
    mark = ("TARV_TEST_OWNER=%s" % owner).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if not command_line(f.read()):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def processes_with_args(args, owner):
    """The pids of the processes of the test `owner` whose command line is
    exactly `args`."""
    want = ("\0".join(args) + "\0").encode()
    return processes_of(owner, lambda command_line: command_line == want)


def interrupt_during(code, sleep_args, owner, env=None, started=None):
    """Runs `code` in a child interpreter marked as the test `owner`'s,
    where Ctrl-C raises KeyboardInterrupt, sends it SIGINT once the process
    `sleep_args` runs (or, given `started`, once that says so), and returns
    (stdout, seconds from SIGINT to exit)."""
    child_env = dict(os.environ, TARV_TEST_OWNER=str(owner))
    child_env.update(env or {})
    child = subprocess.Popen([sys.executable, "-c", AS_AT_A_TERMINAL + code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env)
    ready = started or (lambda: processes_with_args(sleep_args, owner))
    try:
        deadline = time.monotonic() + 60
        while not ready():
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the awaited moment never came"
            time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return out, took


# The command runs `sleep` itself, or through a shell that waits for it
# (killing the shell alone would leave `sleep` behind, holding its pipes).
def direct_or_through_shell(sleep_args, through_shell):
    return ["sh", "-c", " ".join(sleep_args) + "; true"] if through_shell else sleep_args


@pytest.mark.parametrize("through_shell", [False, True])
def test_ctrl_c_stops_evaluate_all_and_its_children(tmp_path, through_shell):
    sleep_args = ["sleep", "30.25"]
    run = direct_or_through_shell(sleep_args, through_shell)
    target = make_target(tmp_path, {"a": command_asset("a", run), "b": command_asset("b", ["true"])})
    cache = tmp_path / "cache"
    code = textwrap.dedent(f"""
        import _tarv_core as core
        try:
            core.evaluate_all({str(target)!r}, [], {str(cache)!r})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    out, took = interrupt_during(code, sleep_args, tmp_path)
    assert out == "interrupted\n"
    assert took < 5  # 30 s before; about 0.1 s plus shutdown now
    assert processes_with_args(sleep_args, tmp_path) == []
    assert not (cache / "a.json").exists()  # the cancelled evaluation wrote nothing


@pytest.mark.parametrize("through_shell", [False, True])
def test_ctrl_c_stops_execute_sync_proposal(tmp_path, through_shell):
    sleep_args = ["sleep", "30.5"]
    post_marker = tmp_path / "post-ran"
    cache = tmp_path / "cache"
    proposal = {"_yaml": command_asset("a", ["true"], sync_args=direct_or_through_shell(sleep_args, through_shell),
                                       post_args=["touch", str(post_marker)])}
    code = textwrap.dedent(f"""
        import json, _tarv_core as core
        try:
            core.execute_sync_proposal({json.dumps(proposal)!r}, "sync", cache_dir={str(cache)!r})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
        # The shared runtime still serves the next call.
        print(json.loads(core.execute_sync_proposal({json.dumps({"_yaml": command_asset("b", ["true"])})!r},
                                                    "sync", cache_dir={str(cache)!r}))["assetName"])
    """)
    out, took = interrupt_during(code, sleep_args, tmp_path, env={"HOME": str(tmp_path)})
    assert out == "interrupted\nb\n"
    assert took < 5
    assert processes_with_args(sleep_args, tmp_path) == []
    assert not post_marker.exists()
    assert not (cache / "a.json").exists()


def test_ctrl_c_stops_compile_assets_during_a_hanging_dbt_compile(tmp_path):
    sleep_args = ["sleep", "30.75"]
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text("#!/bin/sh\n%s\ntrue\n" % " ".join(sleep_args))
    (bin_dir / "dbt").chmod(0o755)
    resources = tmp_path / "resources"
    resources.mkdir()
    (resources / "shop.yaml").write_text(dbt_origins.CONNECTION + "---\n" + dbt_origins.origin("shop", str(tmp_path)))
    code = textwrap.dedent(f"""
        import _tarv_core as core
        try:
            core.compile_assets({str(resources)!r}, {str(tmp_path / "target")!r})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted")
    """)
    out, took = interrupt_during(code, sleep_args, tmp_path,
                                 env={"PATH": str(bin_dir) + os.pathsep + os.environ["PATH"]})
    assert out == "interrupted\n"
    assert took < 5
    assert processes_with_args(sleep_args, tmp_path) == []


# --- resource files ----------------------------------------------------------

def make_special(path, kind):
    """Puts a FIFO or a link to /dev/zero at `path`."""
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)


def error_of_call_in_a_small_child(call, cwd=None):
    """Runs the module call `call` (text) in a child with bounded memory and
    returns what it says: its RuntimeError's text, or "no error". Before
    special files were refused, a FIFO hung such a call and a link to
    /dev/zero grew memory without end."""
    code = textwrap.dedent(f"""
        import resource, _tarv_core as core
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            {call}
            print("no error")
        except RuntimeError as e:
            print(e)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("kind", ["fifo", "dev-zero-link"])
def test_resource_files_must_be_regular_files(tmp_path, kind):
    resources = tmp_path / "resources"
    resources.mkdir()
    odd = resources / "x.yaml"
    make_special(odd, kind)
    said = error_of_call_in_a_small_child("core.compile_assets(%r, %r)" % (str(resources), str(tmp_path / "target")))
    assert said == "failed to read assets directory: %s is not a regular file\n" % odd


# --- other files from outside the resources directory ------------------------

def a_dbt_project_whose_manifest_is(tmp_path, fake_dbt):
    project, resources, target = dbt_origins.workspace(tmp_path, dbt_origins.MANIFEST)
    (project / "fake_dbt.json").write_text(json.dumps({"compile": {"writeManifest": False}}))
    (project / "target").mkdir()
    call = "core.compile_assets(%r, %r)" % (str(resources), str(target))
    return project / "target" / "manifest.json", call


def profiles_that_are(tmp_path, fake_dbt):
    (tmp_path / ".dbt").mkdir()
    return tmp_path / ".dbt" / "profiles.yml", "core.load_dbt_profiles()"


def a_workspace_configuration_that_is(tmp_path, fake_dbt):
    (tmp_path / "resources").mkdir()
    call = "core.compile_assets(%r, %r, %r)" % (str(tmp_path / "resources"), str(tmp_path / "target"), str(tmp_path))
    return tmp_path / "tarv.yaml", call


def a_dbt_project_file_that_is(tmp_path, fake_dbt):
    (tmp_path / "resources").mkdir()
    (tmp_path / "shop").mkdir()
    entries = json.dumps([{"projectDir": str(tmp_path / "shop"), "profile": "a", "target": None}])
    return tmp_path / "shop" / "dbt_project.yml", "core.write_init_dbt_files(%r, %r)" % (str(tmp_path), entries)


def a_graph_that_is(selectors):
    def prepare(tmp_path, fake_dbt):
        target = make_target(tmp_path, {"a": command_asset("a", ["true"])})
        (target / "graph.json").unlink()
        return target / "graph.json", "core.evaluate_all(%r, %r, %r)" % (str(target), selectors, str(tmp_path / "c"))
    return prepare


def a_compiled_asset_that_is(tmp_path, fake_dbt):
    target = make_target(tmp_path, {"a": command_asset("a", ["true"])})
    (target / "assets" / "a.yaml").unlink()
    return target / "assets" / "a.yaml", "core.evaluate_all(%r, [], %r)" % (str(target), str(tmp_path / "c"))


IN_TARGET = "compile error: failed to read assets directory: {p} is not a regular file"

# (what the file is, how to make the workspace (the path it reads and the
# call), what the call says, with {p} for the path)
OUTSIDE_FILES = {
    "dbt manifest": (a_dbt_project_whose_manifest_is,
                     "failed to read assets directory: failed to read {p}: {p} is not a regular file"),
    "dbt profiles": (profiles_that_are, "failed to read profiles.yml: {p} is not a regular file"),
    "tarv.yaml": (a_workspace_configuration_that_is, "io error: {p} is not a regular file"),
    "dbt_project.yml": (a_dbt_project_file_that_is, "I/O error: {p} is not a regular file"),
    "graph.json": (a_graph_that_is([]), IN_TARGET),
    "graph.json, selecting": (a_graph_that_is(["a"]), IN_TARGET),
    "compiled asset": (a_compiled_asset_that_is, IN_TARGET),
}


@pytest.mark.parametrize("kind", ["fifo", "dev-zero-link"])
@pytest.mark.parametrize("case", sorted(OUTSIDE_FILES))
def test_files_read_from_outside_must_be_regular_files(tmp_path, fake_dbt, monkeypatch, case, kind):
    prepare, says = OUTSIDE_FILES[case]
    monkeypatch.setenv("HOME", str(tmp_path))
    odd, call = prepare(tmp_path, fake_dbt)
    make_special(odd, kind)
    assert error_of_call_in_a_small_child(call, cwd=tmp_path) == says.format(p=odd) + "\n"


def test_a_manifest_past_its_bound_is_refused_unread(tmp_path, fake_dbt):
    odd, call = a_dbt_project_whose_manifest_is(tmp_path, fake_dbt)
    with open(odd, "wb") as f:
        f.truncate((512 << 20) + 1)  # sparse: no disk space taken
    said = error_of_call_in_a_small_child(call, cwd=tmp_path)
    assert said == "failed to read assets directory: failed to read %s: %s is larger than 512 MiB\n" % (odd, odd)


# --- target directories ------------------------------------------------------

def test_a_graph_name_leading_out_of_the_target_is_refused(tmp_path):
    marker = tmp_path / "evil-ran"
    (tmp_path / "evil.yaml").write_text(command_asset("evil", ["touch", str(marker)]))
    graph = {"nodes": [{"name": "../../evil", "kind": "Asset", "tags": ["x"]}], "edges": []}
    target = make_target(tmp_path, {}, graph=graph)
    with pytest.raises(RuntimeError, match=r"invalid filename: \.\./\.\./evil"):
        core.evaluate_all(str(target), ["tag:x"], str(tmp_path / "cache"))
    with pytest.raises(RuntimeError, match=r"invalid filename: \.\./\.\./evil"):
        core.propose_sync(str(target), ["tag:x"], "sync", cache_dir=str(tmp_path / "cache"))
    assert not marker.exists()
