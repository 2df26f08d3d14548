"""Checks the README's table of module functions against the module: the
table names every function of `__all__`, in registration order, each once,
and each row's signature has the parameters, their order and their
defaults that the function itself reports (inspect.signature); every row
says what the function returns and what it raises."""

import ast
import inspect
import os
import re
from pathlib import Path

import pytest

import _tarv_core

SOURCE_DIR = Path(os.environ.get("TARV_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SECTION = "## Functions"
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|(.*)\|(.*)\|\s*$")


def function_rows(markdown):
    """(signature text, returns cell, raises cell) of each table row of the
    section, in order."""
    lines = markdown.splitlines()
    assert SECTION in lines, "the README has no section %r" % SECTION
    start = lines.index(SECTION)
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("#"):
            break
        match = ROW.match(line)
        if match:
            rows.append((match.group(1), match.group(2).strip(), match.group(3).strip()))
    return rows


def parsed_signature(text):
    """(name, [(parameter, has default, default)]) of a signature written
    as a call, such as `f(a, b=None, c="x")`."""
    call = ast.parse(text, mode="eval").body
    assert isinstance(call, ast.Call) and isinstance(call.func, ast.Name), "not a signature: %s" % text
    params = []
    for arg in call.args:
        assert isinstance(arg, ast.Name), "%s: a parameter without a default must be a bare name" % text
        params.append((arg.id, False, None))
    for keyword in call.keywords:
        params.append((keyword.arg, True, ast.literal_eval(keyword.value)))
    return call.func.id, params


def module_signature(name):
    params = []
    for p in inspect.signature(getattr(_tarv_core, name)).parameters.values():
        has_default = p.default is not inspect.Parameter.empty
        params.append((p.name, has_default, p.default if has_default else None))
    return params


@pytest.fixture(scope="module")
def rows():
    return function_rows((SOURCE_DIR / "README.md").read_text())


def test_the_table_names_every_function_once_in_registration_order(rows):
    names = [parsed_signature(signature)[0] for signature, _, _ in rows]
    assert names == list(_tarv_core.__all__)


def test_each_signature_is_the_functions_own(rows):
    for signature, _, _ in rows:
        name, params = parsed_signature(signature)
        assert params == module_signature(name), "README: %s; module: %s%s" % (
            signature,
            name,
            inspect.signature(getattr(_tarv_core, name)),
        )


def test_each_row_says_what_it_returns_and_raises(rows):
    for signature, returns, raises in rows:
        assert returns, "%s: no return described" % signature
        assert raises, "%s: no error described" % signature


def test_a_wrong_default_or_a_missing_parameter_is_caught():
    table = "\n".join(
        [
            SECTION,
            "",
            "| Signature | Returns | Raises |",
            "|---|---|---|",
            '| `export_logs(select=None, resources_dir="logs")` | x | y |',
            "| `evaluate_all(target_dir, selectors, cache_dir=None)` | x | y |",
            "| `try_export(resources_dir, project_dir=\".\")` | x | y |",
            "",
            "## Next",
        ]
    )
    rows = function_rows(table)
    assert len(rows) == 3
    for signature, _, _ in rows:
        name, params = parsed_signature(signature)
        assert params != module_signature(name), signature
