"""Runs the snippets of the README's section "The first hour", in order, in
one bash script, as a newcomer would: from the checkout, with a home
directory of its own, against the built module and the duckdb stand-in.
The section says its blocks can be run again, so the script runs twice in
the same home directory, and both runs must succeed. Python is reached as
the README says, `/usr/bin/python3`: a bare `python3` on the search path
fails the run. The log colours and the log level are the newcomer's
defaults (no `NO_COLOR`, no `TARV_LOG_LEVEL`, none of the project's other
variables), so a block that greps a saved log must set `NO_COLOR` itself.

Each fenced block of the section follows a marker comment that says how it
runs: `<!-- first-hour: sh -->` (as it is), `<!-- first-hour: python -->`
(fed to /usr/bin/python3) or `<!-- first-hour: file PATH -->` (saved as
PATH). A block without a marker fails the test, so none is left out, and
the paragraph before a file's marker names the file, so that a reader of
the rendered README, who never sees the marker, knows where to save it."""

import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

import _tarv_core
from child_signals import as_at_a_terminal

SOURCE_DIR = Path(os.environ.get("TARV_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SECTION = "## The first hour"
MARKER = re.compile(r"^<!-- first-hour: (sh|python|file) ?(\S*) -->$")
FENCE = "```"
EOF_WORD = "TARV_FIRST_HOUR_EOF"
# Only a hang is caught here: the section runs a server for 15 s and a
# few dozen duckdb commands.
HANG_LIMIT_SECONDS = 900
# The interpreter the module is built for, as the README calls it.
PYTHON = "/usr/bin/python3"
# Stands first on the search path in place of any other python3.
WRONG_PYTHON = """#!/bin/sh
echo "python3 from the search path: call /usr/bin/python3, the interpreter the module is built for" >&2
exit 97
"""


@dataclass
class Snippet:
    kind: str  # "sh", "python" or "file"
    path: str  # the file's name for "file"
    text: str
    line: int  # of its opening fence in the markdown


def section_lines(markdown):
    """(line number, text) of every line of the section, heading excluded."""
    lines = markdown.splitlines()
    start = lines.index(SECTION)
    out = []
    for number, line in enumerate(lines[start + 1 :], start + 2):
        if line.startswith("## "):
            break
        out.append((number, line))
    return out


def paragraph_before(lines, index):
    """The text of the paragraph that ends above lines[index] (blank lines
    between skipped), as one line."""
    i = index - 1
    while i >= 0 and not lines[i][1].strip():
        i -= 1
    text = []
    while i >= 0 and lines[i][1].strip():
        text.insert(0, lines[i][1].strip())
        i -= 1
    return " ".join(text)


def snippets_of(markdown):
    found = []
    all_lines = section_lines(markdown)
    lines = iter(enumerate(all_lines))
    pending = None  # the marker waiting for its block
    for index, (number, line) in lines:
        marker = MARKER.match(line)
        if marker:
            assert pending is None, "line %d: a marker without its block before it" % number
            pending = (marker.group(1), marker.group(2))
            if pending[0] == "file":
                assert pending[1] in paragraph_before(all_lines, index), (
                    "line %d: the text before the block does not name its file %s" % (number, pending[1])
                )
            continue
        if not line.startswith(FENCE):
            assert pending is None or not line.strip(), "line %d: text between a marker and its block" % number
            continue
        assert pending is not None, "line %d: a block without a first-hour marker" % number
        kind, path = pending
        assert (kind == "file") == bool(path), "line %d: only a file marker names a path" % number
        body = []
        for _, (_, inner) in lines:
            if inner.startswith(FENCE):
                break
            body.append(inner + "\n")
        else:
            raise AssertionError("line %d: the block is not closed" % number)
        found.append(Snippet(kind, path, "".join(body), number))
        pending = None
    assert pending is None, "a marker at the end of the section without its block"
    return found


def script_of(snippets):
    parts = ["set -euo pipefail\n"]
    for s in snippets:
        assert EOF_WORD not in s.text
        parts.append("echo '### first-hour snippet at README.md line %d' >&2\n" % s.line)
        if s.kind == "sh":
            parts.append(s.text)
        elif s.kind == "python":
            parts.append("%s - <<'%s'\n%s%s\n" % (PYTHON, EOF_WORD, s.text, EOF_WORD))
        else:
            parts.append("cat > %s <<'%s'\n%s%s\n" % (s.path, EOF_WORD, s.text, EOF_WORD))
    return "".join(parts)


def run_snippets(snippets, tmp_path, env_extra, cwd=SOURCE_DIR):
    """Runs them in one bash from `cwd`; returns the completed process.
    HOME is `tmp_path`/home, made when missing (a second run finds what
    the first left there), and `python3` on the search path fails; the
    module is on no path until a snippet puts it there. The signals are
    handled as in a newcomer's terminal (the server the section runs is
    stopped with SIGINT), whatever this run inherited."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    shims = tmp_path / "shims"
    shims.mkdir(exist_ok=True)
    wrong = shims / "python3"
    wrong.write_text(WRONG_PYTHON)
    wrong.chmod(0o755)
    script = tmp_path / "first_hour.sh"
    script.write_text(script_of(snippets))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "NO_COLOR") and not k.startswith("TARV_")}
    env.update(HOME=str(home), PATH="%s:%s" % (shims, env.get("PATH", "")))
    env.update(env_extra)
    return subprocess.run(
        as_at_a_terminal(["bash", str(script)]),
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=HANG_LIMIT_SECONDS,
    )


def failure_report(done):
    markers = [line for line in done.stderr.splitlines() if line.startswith("### first-hour snippet")]
    where = markers[-1] if markers else "before the first snippet"
    return "exit %d in %s\n--- stdout (end)\n%s\n--- stderr (end)\n%s" % (
        done.returncode,
        where,
        done.stdout[-3000:],
        done.stderr[-6000:],
    )


def test_the_first_hour_runs_as_written_and_again(tmp_path):
    snippets = snippets_of((SOURCE_DIR / "README.md").read_text())
    assert {"sh", "python", "file"} <= {s.kind for s in snippets}
    build_dir = Path(_tarv_core.__file__).resolve().parent.parent
    env = {"TARV_BUILD_DIR": str(build_dir), "TARV_BUILD_JOBS": os.environ.get("TARV_BUILD_JOBS", "3")}
    for attempt in ("first run", "second run"):
        done = run_snippets(snippets, tmp_path, env)
        assert done.returncode == 0, attempt + ": " + failure_report(done)


def section_of(*lines):
    """A markdown text whose first-hour section holds `lines`."""
    return "\n".join([SECTION, *lines, "## Next"])


def run_in_work_dir(markdown, tmp_path):
    """Runs the section's snippets from a fresh directory `work`."""
    work = tmp_path / "work"
    work.mkdir()
    return work, run_snippets(snippets_of(markdown), tmp_path, {}, cwd=work)


def test_a_failing_snippet_fails_the_run_and_stops_it(tmp_path):
    markdown = section_of(
        "Save this as `made.txt`:",
        "",
        "<!-- first-hour: file made.txt -->",
        "```text",
        "made",
        "```",
        "<!-- first-hour: python -->",
        "```python",
        "import sys; sys.exit(open('made.txt').read() == 'made\\n' and 3)",
        "```",
        "<!-- first-hour: sh -->",
        "```sh",
        "touch after",
        "```",
    )
    work, done = run_in_work_dir(markdown, tmp_path)
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == "### first-hour snippet at README.md line 9"
    assert (work / "made.txt").read_text() == "made\n"
    assert not (work / "after").exists()


def test_a_file_block_whose_text_does_not_name_the_file_is_refused():
    markdown = section_of(
        "Save this in the workspace:",
        "",
        "<!-- first-hour: file made.txt -->",
        "```text",
        "made",
        "```",
    )
    with pytest.raises(AssertionError, match="does not name its file made.txt"):
        snippets_of(markdown)


def test_python3_from_the_search_path_fails_the_run(tmp_path):
    markdown = section_of("<!-- first-hour: sh -->", "```sh", "python3 -c 'print(1)'", "```")
    _, done = run_in_work_dir(markdown, tmp_path)
    assert done.returncode != 0
    assert "call /usr/bin/python3" in done.stderr
