"""Writes a C++ header that holds the text of one Python file.

Run by the build for every Python file in a module's folder (the code the
module compiles at import or sends to the worker as text):

    python embed_python.py SOURCE.py HEADER.h RELATIVE_NAME

The header defines ``nubera::embedded::<stem>_py``, a NUL-terminated char
array with the file's bytes, one string literal per source line. Bytes
outside printable ASCII, quotes and backslashes are written as three-digit
octal escapes, which never run into the next character.
"""

import sys
from pathlib import Path

_PLAIN = frozenset(range(0x20, 0x7F)) - {ord('"'), ord("\\")}


def literal(line: bytes) -> str:
    return '"' + "".join(chr(b) if b in _PLAIN else f"\\{b:03o}" for b in line) + '"'


def header(text: bytes, symbol: str, name: str) -> str:
    lines = text.splitlines(keepends=True) or [b""]
    body = "\n".join("    " + literal(line) for line in lines)
    return (
        f"// Generated at build time from {name} by cmake/embed_python.py: edit the\n"
        "// Python file, not this.\n"
        "#pragma once\n\n"
        "namespace nubera::embedded {\n"
        f"inline constexpr char {symbol}[] =\n{body};\n"
        "}  // namespace nubera::embedded\n"
    )


def main(source: str, target: str, name: str) -> None:
    symbol = Path(source).stem + "_py"
    if not symbol.isidentifier():
        sys.exit(f"embed_python: {source}: the file name does not make a C++ name")
    text = header(Path(source).read_bytes(), symbol, name)
    out = Path(target)
    out.parent.mkdir(parents=True, exist_ok=True)
    # Rewritten only when it changes, so that nothing including it rebuilds.
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
