"""Names as real projects have them, end to end: dbt names of every script
compile as the manifest writes them (with the joiners their scripts need),
hostile and invisible ones are refused before anything is written, and
condition names of any length (dbt names a generic test after its
arguments) are evaluated and cached by the server."""

import json
import os
import signal
import sqlite3

import pytest

import _tarv_core as core
from test_dbt_origins import CONNECTION, MANIFEST, fake_dbt, manifest_with_model, origin, workspace  # noqa: F401
from test_serve import (API, WAIT, Server, Workspace, command_asset, resource, serve_args,  # noqa: F401
                        signal_and_finish, stop_servers_left_running)

# Names that need a zero-width joiner or non-joiner.
JOINED = [
    "\u0641\u0631\u0648\u0634\u200c\u0647\u0627",  # Persian "sales", ZWNJ before the plural suffix
    "\u0dc1\u0dca\u200d\u0dbb\u0dd3",              # Sinhala "sri", ZWJ in the conjunct
    "\u0915\u094d\u200d\u0937",                    # Devanagari half form, ZWJ
    "\U0001f469\u200d\U0001f4bb",                  # emoji sequence, ZWJ
    # After a virama a joiner chooses the form of the consonant before it,
    # whatever follows: a Malayalam chillu spelt consonant, virama, ZWJ; a
    # final ZWNJ; the chillu before ASCII.
    "\u0d05\u0d35\u0d28\u0d4d\u200d",
    "\u0d05\u0d35\u0d28\u0d4d\u200c",
    "\u0d05\u0d35\u0d28\u0d4d\u200d_sales",
]

HONEST = JOINED + [
    "\u092c\u093f\u0915\u094d\u0930\u0940",                    # Hindi
    "\u0e2a\u0e34\u0e19\u0e04\u0e49\u0e32",                    # Thai
    "\u0bb5\u0bbf\u0bb1\u0bcd\u0baa\u0ba9\u0bc8",              # Tamil
    "\u09ac\u09bf\u0995\u09cd\u09b0\u09af\u09bc",              # Bengali, nukta written apart
    "\u0645\u064e\u0628\u0650\u064a\u0639\u064e\u0627\u062a",  # Arabic with harakat
    "\u05de\u05b0\u05db\u05b4\u05d9\u05e8\u05d5\u05b9\u05ea",  # Hebrew with niqqud
    "cafe\u0301",                                              # decomposed Latin
    "col\u00b7leccions",                                       # Catalan middle dot
    "\u65e5\u672c\u8a9e_\u58f2\u4e0a",                         # CJK
    "\u2764\ufe0f\u200d\U0001f525",                            # heart, VS16, ZWJ, fire
    "Orders_V2",                                               # upper case
]

HOSTILE = ["a$(id)", "a;b", "a b", "{{ sync.target }}", "-x", "a\nb", "a\u202eb", "a\u00a0b", "a\x1bb"]

# Each prints as "orders" (or draws nothing where it stands) and would be
# another asset that every listing shows alike.
INVISIBLE = [
    "orders\u034f",                   # combining grapheme joiner
    "orders\ufe00",                   # a variation selector after ASCII
    "orders\u3164",                   # Hangul fillers
    "orders\uffa0",
    "orders\u115f",
    "orders\u1160",
    "orders\u2800",                   # braille blank
    "\u200d\u0915\u0937",             # a leading ZWJ
    "\u0641\u0631\u200c",             # a trailing ZWNJ
    "sales\u200c\u0647\u0627",        # ZWNJ after ASCII
    "\u0d05\u0d35\u0d28\u0d3e\u200d",  # a trailing ZWJ after a vowel sign, not a virama
    "\u0d28\u0d4d\u200d\u200d",        # two ZWJ after a virama
]

BIDI_CONTROLS = "\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"


def with_test(manifest, model, test_name):
    """`manifest` whose generic test on `model` is named `test_name`."""
    test = manifest["nodes"].pop("test.shop.not_null_orders_id")
    test.update(name=test_name, unique_id="test.shop." + test_name)
    test["depends_on"]["nodes"] = ["model.shop." + model]
    manifest["nodes"][test["unique_id"]] = test
    return manifest


def with_source(manifest, table):
    """`manifest` whose source table "raw.orders", which its model reads,
    is named `table`."""
    source = manifest["sources"].pop("source.shop.raw.orders")
    source.update(name=table, unique_id="source.shop.raw." + table)
    manifest["sources"][source["unique_id"]] = source
    for node in manifest["nodes"].values():
        if node["resource_type"] == "model":
            node["depends_on"]["nodes"] = [source["unique_id"]]
    return manifest


def asset_files(target):
    return os.listdir(os.fsencode(target / "assets"))


@pytest.mark.parametrize("name", HONEST)
def test_dbt_names_of_every_script_compile_as_written(tmp_path, fake_dbt, name):
    manifest = with_source(with_test(manifest_with_model(name), name, "not_null_" + name), name)
    _, resources, target = workspace(tmp_path, manifest)
    core.compile_assets(str(resources), str(target))
    # Byte for byte: no normalisation on the way to the file names.
    assert sorted(asset_files(target)) == sorted([os.fsencode("shop.%s.yaml" % name),
                                                  os.fsencode("shop.raw.%s.yaml" % name)])
    compiled = (target / "assets" / ("shop.%s.yaml" % name)).read_text(encoding="utf-8")
    assert "name: dbt-test-not_null_%s\n" % name in compiled
    assert "- not_null_%s\n" % name in compiled  # dbt test --select
    assert "- %s\n" % name in compiled  # dbt run --select, from the model name
    graph = json.loads((target / "graph.json").read_text(encoding="utf-8"))
    assert graph["edges"] == [{"from": "shop.raw." + name, "to": "shop." + name}]


@pytest.mark.parametrize("name", JOINED)
def test_a_joined_project_name_names_its_origin_and_assets_as_written(tmp_path, fake_dbt, name):
    project = tmp_path / "shop"
    project.mkdir()
    (project / "dbt_project.yml").write_text("name: %s\n" % name, encoding="utf-8")
    (project / "manifest.json").write_text(json.dumps(MANIFEST))
    (tmp_path / "resources").mkdir()
    core.write_init_dbt_files(str(tmp_path), json.dumps([{"projectDir": str(project), "profile": "shop"}]))
    assert "\n  name: %s\n" % name in (tmp_path / "resources" / "origin.yaml").read_text(encoding="utf-8")
    target = tmp_path / "target"
    core.compile_assets(str(tmp_path / "resources"), str(target))
    assert sorted(asset_files(target)) == sorted([os.fsencode("%s.orders.yaml" % name),
                                                  os.fsencode("%s.raw.orders.yaml" % name)])


@pytest.mark.parametrize("name", HOSTILE + INVISIBLE)
@pytest.mark.parametrize("role", ["model", "test"])
def test_hostile_dbt_names_are_refused_and_nothing_is_written(tmp_path, fake_dbt, name, role):
    if role == "model":
        manifest = manifest_with_model(name)
    else:
        manifest = with_test(json.loads(json.dumps(MANIFEST)), "orders", name)
    _, resources, target = workspace(tmp_path, manifest)
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(resources), str(target))
    assert str(e.value).startswith("origin expansion failed: ")
    assert " is refused: " in str(e.value)
    assert not any(c in str(e.value) for c in "\n\x1b" + BIDI_CONTROLS), ascii(str(e.value))
    assert not (target / "assets").exists()


def test_a_refused_name_with_a_bidi_control_shows_it_escaped(tmp_path, fake_dbt):
    """Shown raw, U+202E would draw the rest of the message reversed."""
    _, resources, target = workspace(tmp_path, manifest_with_model("a\u202eb"))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(resources), str(target))
    assert str(e.value).startswith("origin expansion failed: dbt model 'a\\u202eb' (model.shop.a\\u202eb) is "
                                   "refused: "), ascii(str(e.value))
    assert str(e.value).endswith("; it holds U+202E"), ascii(str(e.value))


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


def test_log_lines_show_bidi_controls_escaped_and_the_log_store_keeps_the_name(tmp_path):
    """A written asset name may hold a bidi control (only control characters
    are refused there): serve's log lines show it escaped, so it cannot
    draw the rest of the line reordered, and keep the Persian joiner as it
    is; "logs.db" keeps the name's bytes."""
    name = JOINED[0] + ".flip\u202eover"
    ws = Workspace(tmp_path)
    ws.add("a.yaml", command_asset(name, ["true"], ["true"]))
    server = Server(tmp_path, serve_args(ws.resources))
    server.wait_for(" evaluated ")
    log = signal_and_finish(server, signal.SIGINT, within=WAIT)
    assert "evaluated asset=%s.flip\\u202eover ready=true" % JOINED[0] in log, ascii(log)
    assert "\u202e" not in log, ascii(log)
    db = sqlite3.connect(str(ws.state / "logs.db"))
    try:
        assert db.execute("SELECT DISTINCT asset_name FROM evaluate_logs").fetchall() == [(name,)]
    finally:
        db.close()


def test_an_error_quotes_a_written_name_with_its_bidi_control_escaped(tmp_path):
    ws = Workspace(tmp_path)
    ws.add("a.yaml", resource("Asset", "flip\u202eover", "  onDrift:\n  - conditions: missing\n    sync: nope\n"))
    with pytest.raises(RuntimeError) as e:
        core.compile_assets(str(ws.resources), str(tmp_path / "target"))
    assert str(e.value) == ("unresolved reference: Conditions 'missing' not found (referred to by Asset "
                            "'flip\\u202eover' in %s)" % (ws.resources / "a.yaml")), ascii(str(e.value))
