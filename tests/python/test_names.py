"""Names as real projects have them, end to end: dbt names of every script
compile as the manifest writes them, hostile ones are refused before
anything is written, and condition names of any length (dbt names a
generic test after its arguments) are evaluated and cached by the server."""

import json
import os
import signal

import pytest

import _tarv_core as core
from test_dbt_origins import CONNECTION, MANIFEST, fake_dbt, manifest_with_model, origin, workspace  # noqa: F401
from test_serve import API, Server, Workspace, serve_args, signal_and_finish, stop_servers_left_running  # noqa: F401

HONEST = [
    "\u092c\u093f\u0915\u094d\u0930\u0940",                    # Hindi
    "\u0e2a\u0e34\u0e19\u0e04\u0e49\u0e32",                    # Thai
    "\u0bb5\u0bbf\u0bb1\u0bcd\u0baa\u0ba9\u0bc8",              # Tamil
    "\u09ac\u09bf\u0995\u09cd\u09b0\u09af\u09bc",              # Bengali, nukta written apart
    "\u0645\u064e\u0628\u0650\u064a\u0639\u064e\u0627\u062a",  # Arabic with harakat
    "\u05de\u05b0\u05db\u05b4\u05d9\u05e8\u05d5\u05b9\u05ea",  # Hebrew with niqqud
    "cafe\u0301",                                              # decomposed Latin
    "col\u00b7leccions",                                       # Catalan middle dot
    "\u65e5\u672c\u8a9e_\u58f2\u4e0a",                         # CJK
    "Orders_V2",                                               # upper case
]

HOSTILE = ["a$(id)", "a;b", "a b", "{{ sync.target }}", "-x", "a\nb", "a\u202eb", "a\u00a0b", "a\x1bb"]


def with_test(manifest, model, test_name):
    """`manifest` whose generic test on `model` is named `test_name`."""
    test = manifest["nodes"].pop("test.shop.not_null_orders_id")
    test.update(name=test_name, unique_id="test.shop." + test_name)
    test["depends_on"]["nodes"] = ["model.shop." + model]
    manifest["nodes"][test["unique_id"]] = test
    return manifest


@pytest.mark.parametrize("name", HONEST)
def test_dbt_names_of_every_script_compile_as_written(tmp_path, fake_dbt, name):
    _, resources, target = workspace(tmp_path, with_test(manifest_with_model(name), name, "not_null_" + name))
    core.compile_assets(str(resources), str(target))
    # Byte for byte: no normalisation on the way to the file name.
    assert os.fsencode("shop.%s.yaml" % name) in os.listdir(os.fsencode(target / "assets"))
    compiled = (target / "assets" / ("shop.%s.yaml" % name)).read_text(encoding="utf-8")
    assert "name: dbt-test-not_null_%s\n" % name in compiled
    assert "- not_null_%s\n" % name in compiled  # dbt test --select
    assert "- %s\n" % name in compiled  # dbt run --select, from the model name


@pytest.mark.parametrize("name", HOSTILE)
@pytest.mark.parametrize("role", ["model", "test"])
def test_hostile_dbt_names_are_refused_and_nothing_is_written(tmp_path, fake_dbt, name, role):
    manifest = manifest_with_model(name) if role == "model" else with_test(json.loads(json.dumps(MANIFEST)), "orders", name)
    _, resources, target = workspace(tmp_path, manifest)
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(resources), str(target))
    assert str(e.value).startswith("origin expansion failed: ")
    assert " is refused: " in str(e.value)
    assert "\n" not in str(e.value) and "\x1b" not in str(e.value)
    assert not (target / "assets").exists()


def long_test_name():
    """An accepted_values test over many values: dbt names it after them."""
    name = "accepted_values_orders_status"
    while len(name) < 669:
        name += "__placed_shipped_completed_returned"
    return name


def test_a_long_generated_test_name_is_evaluated_once_and_then_served_from_the_cache(tmp_path, fake_dbt):
    """The model's generated test condition has a name of several hundred
    bytes; a written Asset of the same name caches every condition for an
    hour and re-evaluates every second (through a written condition whose
    name is long too). Each command runs once; no cache write fails."""
    test_name = long_test_name()
    manifest = with_test(json.loads(json.dumps(MANIFEST)), "orders", test_name)
    manifest["sources"] = {}  # a placeholder would need a dbt profile to be evaluated
    manifest["nodes"]["model.shop.orders"]["depends_on"]["nodes"] = []
    (tmp_path / "dbt").mkdir()
    project, _, _ = workspace(tmp_path / "dbt", manifest)
    ws = Workspace(tmp_path)
    written = "every-second-" + "x" * 400
    ws.add("shop.yaml", "---\n".join([
        CONNECTION,
        origin("shop", str(project)),
        API + "kind: Conditions\nmetadata:\n  name: tick\nspec:\n"
              "- type: Command\n  name: %s\n  interval: 1s\n  run: [sh, -c, 'echo >> ticks']\n" % written,
        API + "kind: Sync\nmetadata:\n  name: noop\nspec:\n  run:\n    type: Command\n    args: ['true']\n",
        API + "kind: Asset\nmetadata:\n  name: shop.orders\nspec:\n  modelName: orders\n  evaluateCacheTtl: 1h\n"
              "  onDrift:\n  - conditions: tick\n    sync: noop\n",
    ]))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for("evaluated asset=shop.orders ready=true", count=4)
    log = signal_and_finish(server, signal.SIGINT)

    tests_run = [call for call in fake_dbt() if call[0] == "test"]
    assert tests_run == [["test", "--select", test_name, "--project-dir", str(project), "--profile", "shop"]]
    assert (tmp_path / "ticks").read_text() == "\n"
    assert " WARN " not in log and "ERROR" not in log, log

    # The records are kept under file names a file system takes, and hold
    # the whole names.
    cached = tmp_path / "state" / "cache" / "evaluate" / "shop.orders"
    files = sorted(os.listdir(cached))
    assert len(files) == 2 and all(len(os.fsencode(f)) <= 255 for f in files), files
    names = sorted(json.loads((cached / f).read_text())["result"]["conditionName"] for f in files)
    assert names == sorted(["dbt-test-" + test_name, written])
