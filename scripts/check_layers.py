#!/usr/bin/env python3
"""Fails when a quoted #include under src/ points up the layer picture.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside this script's folder)

A file belongs to the layer of its folder (engine/ by its subfolder); an include may name its own
layer or one listed for it below. Each row matches one CMake library in src/CMakeLists.txt, so a
passing check also means every library links what it includes. Headers outside any folder
(build_info.h, generated) are open to all. A folder missing from the table fails too: a new layer
is placed in the picture on purpose, not by accident.
"""
import pathlib
import re
import sys

ENGINE_BASE = {"engine/loop", "engine/io", "engine/text", "engine/events", "engine/math"}
ENGINE_NET = {"engine/net"}
ENGINE_HTTP = {"engine/http"}
ENGINE_CLIENT = {"engine/window", "engine/render", "engine/gui", "engine/input", "engine/physics", "engine/client"}
ENGINE_HEADLESS = ENGINE_BASE | ENGINE_NET | ENGINE_HTTP
CLIENT = {"ui", "world", "player"}

# Layer -> what it may include besides itself (groups that are one library include each other).
ALLOWED = {}
for folder in ENGINE_BASE:
    ALLOWED[folder] = ENGINE_BASE
ALLOWED["engine/net"] = ENGINE_BASE
ALLOWED["engine/http"] = ENGINE_BASE
# The client engine is one library, but its folders stay apart: the window sees input's event
# types, and only client/ (the frame loop that joins them) sees the others.
for folder in ENGINE_CLIENT:
    ALLOWED[folder] = ENGINE_BASE
ALLOWED["engine/window"] = ENGINE_BASE | {"engine/input"}
ALLOWED["engine/client"] = ENGINE_BASE | ENGINE_CLIENT
ALLOWED["shared"] = ENGINE_BASE | ENGINE_NET
ALLOWED["server"] = {"shared"} | ENGINE_HEADLESS
ALLOWED["core"] = {"server", "shared"} | ENGINE_HEADLESS
ALLOWED["tools"] = {"core", "server", "shared"} | ENGINE_HEADLESS
for folder in CLIENT:
    ALLOWED[folder] = CLIENT | {"core", "server", "shared"} | ENGINE_HEADLESS | ENGINE_CLIENT
ALLOWED["app"] = {"tools", "core", "server", "shared"} | CLIENT | ENGINE_HEADLESS | ENGINE_CLIENT
ALLOWED["main"] = {"app", "core"}
# The development record service stands alone on the engine base.
ALLOWED["devtools"] = ENGINE_BASE

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inl"}


def layer_of(relative: str) -> str:
    """The layer of a path relative to src/; "" for a file at the top."""
    parts = relative.split("/")
    if len(parts) == 1:
        return "main" if parts[0] == "main.cpp" else ""
    if parts[0] == "engine" and len(parts) > 2:
        return "engine/" + parts[1]
    return parts[0]


def check(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        layer = layer_of(relative)
        if layer == "":
            continue
        if layer not in ALLOWED:
            problems.append(f"{relative}: folder '{layer}' has no place in the layer table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = layer_of(match.group(1))
            if target in ("", layer) or target in ALLOWED[layer]:
                continue
            problems.append(f'{relative}:{number}: {layer} may not include "{match.group(1)}" ({target})')
    return problems


def main() -> int:
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        print(f"check_layers: no folder {src}", file=sys.stderr)
        return 2
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layer picture", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
