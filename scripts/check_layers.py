#!/usr/bin/env python3
"""Fails when a quoted #include under src/ points up the layer picture.

Usage: check_layers.py [SRC_DIR]   (default: the src/ beside this script's folder)

A file belongs to the layer of its folder (engine/ and app/ by their subfolders); an include may
name its own layer or one listed for it below. Each folder of the table is a folder of one
talvor_module library in src/CMakeLists.txt and the other way round (checked too), so a passing
check also means every library links what it includes. Headers outside any folder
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
# Headless layers below the client's own.
GAME_HEADLESS = {"core", "server", "shared"} | ENGINE_HEADLESS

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
# Screens and the HUD, the avatar, and the world scene that shows both: one library each.
ALLOWED["ui"] = GAME_HEADLESS | ENGINE_CLIENT
ALLOWED["player"] = {"shared"} | ENGINE_HEADLESS | ENGINE_CLIENT
ALLOWED["world"] = {"ui", "player"} | GAME_HEADLESS | ENGINE_CLIENT
# The client's composition: the window, GUI, renderer and loop, and the screens made with them.
ALLOWED["app/client"] = CLIENT | GAME_HEADLESS | ENGINE_CLIENT
# The dedicated build has the ui/ headers of the screen seam but none of the client's libraries.
ALLOWED["app"] = {"app/client", "tools"} | CLIENT | GAME_HEADLESS | ENGINE_CLIENT
ALLOWED["main"] = {"app", "core"}
# The development services stand on the engine base; the directory's realm mode hears the
# server processes' loads through the realm's bus.
ALLOWED["devtools"] = ENGINE_BASE | {"server"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inl"}


def layer_of(relative: str) -> str:
    """The layer of a path relative to src/; "" for a file at the top."""
    parts = relative.split("/")
    if len(parts) == 1:
        return "main" if parts[0] == "main.cpp" else ""
    if parts[0] in ("engine", "app") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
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


MODULE = re.compile(r"talvor_module\(\s*(\w+)\s+DIRS\s+([^)]*?)\s+DEPS\b")


def check_libraries(src: pathlib.Path) -> list[str]:
    """Every folder of the table in one talvor_module call, and no other folder in one."""
    cmake = src / "CMakeLists.txt"
    if not cmake.is_file():
        return []
    in_cmake = {}
    text = "\n".join(line.split("#", 1)[0] for line in cmake.read_text(encoding="utf-8").splitlines())
    for name, dirs in MODULE.findall(text):
        for folder in dirs.split():
            in_cmake[folder] = name
    problems = []
    for folder in sorted(set(ALLOWED) - {"main", "devtools"}):
        if folder not in in_cmake:
            problems.append(f"src/CMakeLists.txt: layer '{folder}' is in no talvor_module library")
    for folder, name in sorted(in_cmake.items()):
        if folder not in ALLOWED:
            problems.append(f"src/CMakeLists.txt: {name} builds folder '{folder}', which has no place in the layer table")
    return problems


def main() -> int:
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    if not src.is_dir():
        print(f"check_layers: no folder {src}", file=sys.stderr)
        return 2
    problems = check(src) + check_libraries(src)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} place(s) against the layer picture", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
