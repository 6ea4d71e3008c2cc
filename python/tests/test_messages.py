"""Every line the package and the launcher can write is in the one table of
messages, under "Exit codes and messages" in docs/behaviour.md: a text the
table lacks fails here, in whichever module it is added.

The scan takes every string literal of the package's modules that holds a
space or is handed straight to a log call, and every string literal of the
launcher's sources; a `%s`, `{}` or f-string field is a wildcard, and the
text must then be found in one row of the table (a row's `<placeholder>`
matches the wildcard, and a row may list the pieces a line is made of)."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "src" / "quorvane_backend_sidecar"
TABLE_DOC = ROOT / "docs" / "behaviour.md"
LAUNCHER_SOURCES = ROOT / "src"

# Calls whose first argument is a line of the log, even one without a space.
LOG_CALLS = {"log", "limited", "_log", "note", "Refused", "AlreadyRunning", "error_line"}

# Modules that write nothing to the log: the application's client raises
# its reasons to the application.
NOT_LOGGING = {"client.py"}

# Texts of the package that are never a line of the log, each with why.
NOT_LINES = {
    "bad request": "a reply's body",
    "body too large": "a reply's body",
    "not found": "a reply's body",
    "method not allowed": "a reply's body",
    "internal error": "a reply's body",
    "the body is not JSON": "a reply's body",
    "request body over %d bytes": "raised to the application from receive()",
    "a nonce is 16 to 256 printable ASCII characters": "raised to proof()'s caller",
    "announce() before lock()": "a programming error of the caller",
    "refused connections; more to come": "internal to the listener's accept()",
    "quorvane_backend_sidecar.guard is a module: import it and call guard()":
        "the module run as a program, not as a backend",
    "Process(pid=%d, ppid=%d, state=%r, start=%d, command=%r)": "a repr for debugging",
    "A packed address (4 bytes for IPv4, 16 for IPv6) and a port.": "a type's docstring",
    "\\?[^ ]*": "a regular expression",
    "tuple[int, Any]": "a type",
    "too many tickets": "a reply's body",
    "id: ": "a field of a Server-Sent Event",
    "event: ": "a field of a Server-Sent Event",
    "data: ": "a field of a Server-Sent Event",
    "the backend is stopping": "the data of the stop's event on each event stream",
}

_PRINTF = re.compile(r"%(?:\([^)]*\))?[-#0 +]*(?:\d+|\*)?(?:\.\d+)?[sdirgfxXoc%]")
_FORMAT = re.compile(r"\{[^{}]*\}")
_WILD = "\x00"


def _pattern(text: str) -> re.Pattern[str] | None:
    """The regular expression for one literal text; None for a text
    without a letter (a separator, a bare format)."""
    text = _PRINTF.sub(lambda m: "%" if m.group() == "%%" else _WILD, text)
    if not re.search(r"[A-Za-z]", text.replace(_WILD, "")):
        return None
    words = " ".join(text.split())
    return re.compile(".*?".join(re.escape(piece) for piece in words.split(_WILD)))


def _docstrings(tree: ast.AST) -> set[int]:
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            body = node.body
            if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant):
                found.add(id(body[0].value))
    return found


def _annotations(tree: ast.AST) -> set[int]:
    found = set()
    for node in ast.walk(tree):
        parts: list[ast.AST | None] = []
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            parts.append(node.returns)
        elif isinstance(node, ast.arg):
            parts.append(node.annotation)
        elif isinstance(node, ast.AnnAssign):
            parts.append(node.annotation)
        for part in parts:
            if part is not None:
                found.update(id(n) for n in ast.walk(part))
    return found


def _called(node: ast.Call) -> str:
    func = node.func
    return func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", "")


def package_texts(package: Path = PACKAGE) -> list[tuple[str, str]]:
    """(where, text) for each literal of the package that may be a line or
    a piece of one; an f-string with its fields as `%s`."""
    out = []
    for path in sorted(package.glob("*.py")):
        if path.name in NOT_LOGGING:
            continue
        tree = ast.parse(path.read_text(encoding="utf-8"))
        skip = _docstrings(tree) | _annotations(tree)
        logged = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Call) and _called(node) in LOG_CALLS and node.args:
                logged.add(id(node.args[0]))
            if isinstance(node, ast.JoinedStr):
                skip.update(id(v) for v in node.values)
                text = "".join(v.value if isinstance(v, ast.Constant) else "%s"
                               for v in node.values)
                out.append(("%s:%d" % (path.name, node.lineno), text))
        for node in ast.walk(tree):
            if (isinstance(node, ast.Constant) and isinstance(node.value, str)
                    and id(node) not in skip and (" " in node.value or id(node) in logged)
                    and node.value not in NOT_LINES):
                out.append(("%s:%d" % (path.name, node.lineno), node.value))
    return out


_CXX_TOKEN = re.compile(r'"((?:[^"\\\n]|\\.)*)"|//')


def _cxx_unescape(text: str) -> str:
    # "\xE2\x80\x94" is the UTF-8 of one character.
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8")


# The application's client library, in src/client, writes no log: its
# texts are the reasons it hands back to the application.
NOT_THE_LAUNCHER = ("client",)


def launcher_texts(sources: Path = LAUNCHER_SOURCES) -> list[tuple[str, str]]:
    """(where, text) for each string literal of the launcher's sources with
    a space in it, comments and static_assert texts left out."""
    out = []
    for path in sorted(sources.rglob("*")):
        if path.suffix not in (".cc", ".h"):
            continue
        if path.relative_to(sources).parts[0] in NOT_THE_LAUNCHER:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if "static_assert" in line or line.lstrip().startswith(("*", "/*")):
                continue
            for match in _CXX_TOKEN.finditer(line):
                if match.group(1) is None:
                    break  # a comment to the end of the line
                text = _cxx_unescape(match.group(1))
                if " " in text:
                    out.append(("%s:%d" % (path.relative_to(sources), number), text))
    return out


def table_rows(doc: Path = TABLE_DOC) -> list[str]:
    """The rows of the tables under "Exit codes and messages", as plain
    text."""
    text = doc.read_text(encoding="utf-8")
    section = text.split("\n## Exit codes and messages\n", 1)[1].split("\n## ", 1)[0]
    return [" ".join(line.replace("`", "").split())
            for line in section.splitlines() if line.startswith("|")]


def missing(texts: list[tuple[str, str]], rows: list[str]) -> list[str]:
    out = []
    for where, text in texts:
        pattern = _pattern(text)
        if pattern is not None and not any(pattern.search(row) for row in rows):
            out.append("%s: %r" % (where, text))
    return out


def test_every_line_of_the_package_is_in_the_table():
    texts = package_texts()
    assert len(texts) > 50, "the scan found too little: %r" % texts
    gaps = missing(texts, table_rows())
    assert not gaps, "not in the table of docs/behaviour.md:\n" + "\n".join(gaps)


def test_every_line_of_the_launcher_is_in_the_table():
    texts = launcher_texts()
    assert any("Bundled Python not found" in t for _, t in texts), texts
    gaps = missing(texts, table_rows())
    assert not gaps, "not in the table of docs/behaviour.md:\n" + "\n".join(gaps)


@pytest.mark.parametrize("source, found", [
    ('log("the disk is on fire: %s" % e)', False),
    ('log.limited(f"refused {method} because of the moon")', False),
    ('log("stoppedx")', False),
    ('log("listening on 127.0.0.1:%d (pid %d)" % (port, pid))', True),
    ('def f(x: "str | None") -> "int | None": pass', True),
])
def test_a_new_line_anywhere_is_caught(tmp_path, source, found):
    # The scan itself, on a module of its own: a line the table lacks is
    # reported, whatever the call that writes it.
    (tmp_path / "new.py").write_text(source + "\n")
    assert (missing(package_texts(tmp_path), table_rows()) == []) == found
