import json

import pytest

import _tarv_core as core

ORDERS = """apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: orders
spec:
  tags:
  - daily
  upstreams:
  - raw
  onDrift:
  - conditions:
    - type: SQL
      name: fresh
      query: select true
    - type: Command
      name: check
      run:
      - 'true'
    conditionsRef: checks
    sync:
      run:
        type: Command
        args:
        - echo
    syncRefName: rebuild
  autoSync: false
  modelName: orders
connection:
  type: duckdb
  name: warehouse
  path: /tmp/w.duckdb
"""

RAW = """apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: raw
spec:
  autoSync: true
  modelName: raw
"""

# "Zeta" sorts before "orders" and "raw" by bytes; its handler reuses the
# Conditions "checks" (last one met wins) and the Sync "rebuild".
ZETA = """apiVersion: tarv.dev/v1alpha1
kind: Asset
metadata:
  name: zeta-inside
spec:
  onDrift:
  - conditions:
    - type: Command
      name: only
      run:
      - 'true'
    conditionsRef: checks
    sync:
      run:
        type: Command
        args:
        - echo
    syncRefName: rebuild
  autoSync: true
  modelName: Zeta
connection:
  type: duckdb
  name: warehouse
  path: /tmp/w.duckdb
"""

GRAPH = '{"nodes": [{"name": "raw", "kind": "Asset"}, {"name": "orders", "kind": "Asset"}], ' \
    '"edges": [{"from": "raw", "to": "orders"}]}'


@pytest.fixture
def target(tmp_path):
    t = tmp_path / "target"
    (t / "assets").mkdir(parents=True)
    (t / "graph.json").write_text(GRAPH)
    (t / "assets" / "orders.yaml").write_text(ORDERS)
    (t / "assets" / "raw.yaml").write_text(RAW)
    (t / "assets" / "Zeta.yaml").write_text(ZETA)
    (t / "assets" / "old.yml").write_text("not: listed")
    return t


def test_lists_every_section_as_compact_json(target):
    text = core.list_resources(str(target), [])
    assert " " not in text.replace("select true", "")
    assert json.loads(text) == {
        "assets": [
            {"name": "Zeta", "autoSync": True, "onDrift": [{"conditions": "checks", "sync": "rebuild"}]},
            {"name": "orders", "tags": ["daily"], "upstreams": ["raw"], "autoSync": False,
             "onDrift": [{"conditions": "checks", "sync": "rebuild"}]},
            {"name": "raw", "autoSync": True, "onDrift": []},
        ],
        "connections": [{"name": "warehouse"}],
        "conditions": [{"name": "checks", "conditionNames": ["fresh", "check"]}],
        "syncs": [{"name": "rebuild"}],
    }
    assert list(json.loads(text)) == ["assets", "connections", "conditions", "syncs"]


@pytest.mark.parametrize("kinds,filled", [
    (["ASSET"], {"assets"}),
    (["aSsEt", "Sync"], {"assets", "syncs"}),
    (["conditions", "connection", "conditions"], {"conditions", "connections"}),
])
def test_kinds_filter_sections(target, kinds, filled):
    out = json.loads(core.list_resources(str(target), kinds))
    assert {k for k, v in out.items() if v} == filled


@pytest.mark.parametrize("kind", ["assets", "Syncs", "condition", ""])
def test_invalid_kind_is_refused_before_reading(tmp_path, kind):
    with pytest.raises(RuntimeError) as e:
        core.list_resources(str(tmp_path / "missing"), ["asset", kind])
    assert str(e.value) == "invalid kind filter: '%s'. Valid values: Asset, Connection, Conditions, Sync" % kind


def test_missing_graph_fails_even_without_selectors(target):
    (target / "graph.json").unlink()
    with pytest.raises(RuntimeError) as e:
        core.list_resources(str(target), [])
    assert str(e.value) == ("failed to read assets directory: %s: No such file or directory (os error 2)"
                            % (target / "graph.json"))


def test_empty_assets_directory_gives_empty_lists(tmp_path):
    (tmp_path / "assets").mkdir()
    (tmp_path / "graph.json").write_text('{"nodes": [], "edges": []}')
    assert core.list_resources(str(tmp_path), []) == '{"assets":[],"connections":[],"conditions":[],"syncs":[]}'


def test_broken_asset_fails_every_listing(target):
    (target / "assets" / "broken.yaml").write_text("apiVersion: x\nspec: [1]\n")
    with pytest.raises(RuntimeError, match=r"^failed to parse compiled asset: "):
        core.list_resources(str(target), ["sync"])


def test_non_utf8_asset_file_fails(target):
    (target / "assets" / "raw.yaml").write_bytes(b"\xff\xfe")
    with pytest.raises(RuntimeError) as e:
        core.list_resources(str(target), [])
    assert str(e.value) == ("failed to read assets directory: %s: stream did not contain valid UTF-8"
                            % (target / "assets" / "raw.yaml"))
