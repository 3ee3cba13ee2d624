#!/usr/bin/env python3
"""Checks that the source folders include each other only one way.

A folder is a module: core/<name>, agent, desktop, server, and the library of ui/embed
(ui_assets: the embedded pages). Each may include only the
modules listed for it in ALLOWED (directly; what those include comes along), and the
table itself must have no cycle. Tests and benchmarks of a module may include its own
headers and what the module may include, plus the modules listed in TEST_EXTRA. Inside
desktop/, each of its libraries is checked the same way against DESKTOP_ALLOWED.
Run from anywhere; exits 1 with one line per offending include.
"""
import pathlib
import re
import subprocess
import sys

ALLOWED = {
    "common": set(),
    "x11": {"common"},
    "fetch": set(),
    "messages": {"common"},
    "signalling": {"common"},
    "channels": {"common"},
    "session_types": {"common", "messages"},
    "rate": {"common", "session_types"},
    "capture": {"common", "x11", "session_types", "fetch"},
    "clipboard": {"common", "x11", "session_types", "channels"},
    "input": {"common", "x11", "session_types", "channels"},
    "cursor": {"common", "x11", "session_types"},
    "files": {"common", "messages", "session_types", "clipboard", "channels"},
    "control": {"common", "session_types", "capture", "clipboard", "cursor", "input", "rate", "channels"},
    "session": {"common", "messages", "session_types", "rate", "signalling", "channels"},
    "engine": {"common", "messages", "session_types", "signalling"},
    "agent": {"common", "x11", "messages", "session_types", "engine", "session", "capture", "control", "clipboard",
              "files", "input", "fetch"},
    "desktop": {"common", "messages", "session_types", "engine", "files", "agent", "fetch", "ui_assets"},
    "server": {"common", "signalling", "ui_assets"},
    "ui_assets": set(),
}
# The libraries inside desktop/ (each a CMake target: kestro_desktop_state, kestro_desktop_commands,
# kestro_shell, kestro_desktop_entry, kestro_desktop_events, kestro_desktop_windows) and the program
# itself (main.cpp, desktop_app, the program's tests). Modules outside desktop/ keep their names.
DESKTOP_ALLOWED = {
    "desktop/state": {"common", "messages", "session_types", "engine", "agent"},
    "desktop/commands": {"common", "messages", "session_types", "engine", "files", "agent", "desktop/state"},
    "shell": {"common", "fetch", "ui_assets"},
    "desktop/entry": set(),
    "desktop/events": {"common", "messages", "desktop/state"},
    "desktop/windows": {"common", "shell", "desktop/commands"},
    "desktop/program": {"common", "messages", "session_types", "engine", "files", "agent", "fetch", "desktop/state",
                        "desktop/commands", "shell", "desktop/entry", "desktop/events", "desktop/windows"},
}
DESKTOP_TEST_EXTRA = {
    "desktop/state": {"desktop/events"},  # the engine events as the state's tests see them reach the page
}
# The files at the top of desktop/ by library; the rest there is the program's.
DESKTOP_TOP = {"entry": "desktop/entry", "engine_events": "desktop/events", "window_host": "desktop/windows"}
# ui/embed's headers by library.
UI_HEADERS = {"ui_assets.hpp": "ui_assets"}
UI_SOURCES = {"assets": "ui_assets", "ui_assets": "ui_assets"}
# What a module's tests and benchmarks may use beyond the module's own table.
TEST_EXTRA = {
    "agent": {"x11"},
    "files": {"session"},  # the benchmark runs the file channel over real WebRTC channels
}

# Benchmarks of the whole programs end to end (like tests/e2e): no module of their own.
END_TO_END_BENCHMARKS = {"video"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]*)"')


def module_of(path: pathlib.PurePosixPath):
    parts = path.parts
    if parts[0] == "core" and len(parts) > 2:
        return parts[1], "tests" in parts[2:]
    if parts[0] in ("agent", "desktop", "server"):
        return parts[0], "tests" in parts[1:]
    if parts[:2] == ("ui", "embed") and len(parts) == 3:
        # A source of neither library keeps its path, which the table then reports as missing.
        return UI_SOURCES.get(pathlib.PurePosixPath(parts[2]).stem, str(path)), False
    if parts[0] == "bench" and len(parts) > 2:
        if parts[1] in END_TO_END_BENCHMARKS:
            return None, False
        return parts[1], True
    return None, False


def desktop_library_of(path: pathlib.PurePosixPath):
    """The library of a file under desktop/ and whether it is a test."""
    parts = path.parts
    is_test = "tests" in parts[1:]
    if len(parts) > 2 and parts[1] in ("state", "commands"):
        return "desktop/" + parts[1], is_test
    if len(parts) > 2 and parts[1] == "shell":
        return "shell", is_test
    if len(parts) == 2:
        return DESKTOP_TOP.get(path.stem, "desktop/program"), False
    return "desktop/program", is_test


def included_module(folder, rest):
    """The module an include names ("capture", "desktop/state", "ui_assets"), or None for a
    folder of the including module itself."""
    if folder == "ui":
        return UI_HEADERS.get(pathlib.PurePosixPath(rest).name, "ui/" + rest)
    if folder == "desktop":
        first = rest.split("/")[0]
        if first in ("state", "commands"):
            return "desktop/" + first
        if first == "shell":
            return "shell"
        return DESKTOP_TOP.get(pathlib.PurePosixPath(rest).stem, "desktop/program")
    if folder == "shell":
        return "shell"
    if folder in ALLOWED or folder in ("agent", "server"):
        return folder
    return None


def widen(allowed, table):
    """What a test may use: its module's table, and what those modules use."""
    for dep in list(allowed):
        allowed = allowed | table.get(dep, set())
    return allowed


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = []
    cycle = find_cycle(ALLOWED)
    if cycle:
        problems.append("the module table has a cycle: " + " -> ".join(cycle))
    files = subprocess.run(["git", "-C", str(root), "ls-files", "*.cpp", "*.hpp", "*.c", "*.h"],
                           check=True, capture_output=True, text=True).stdout.split()
    cycle = find_cycle(DESKTOP_ALLOWED)
    if cycle:
        problems.append("the desktop's library table has a cycle: " + " -> ".join(cycle))
    for name in files:
        path = pathlib.PurePosixPath(name)
        module, is_test = module_of(path)
        if module is None:
            continue
        allowed = ALLOWED.get(module)
        if allowed is None:
            problems.append(f"{name}: folder {module} is not in the module table of scripts/check-layers.py")
            continue
        allowed = allowed | {module}
        if is_test:
            allowed = widen(allowed | TEST_EXTRA.get(module, set()), ALLOWED)
        library = None
        if module == "desktop":
            library, library_test = desktop_library_of(path)
            library_allowed = DESKTOP_ALLOWED[library] | {library}
            if library_test:
                library_allowed = widen(library_allowed | DESKTOP_TEST_EXTRA.get(library, set()), DESKTOP_ALLOWED)
                library_allowed = widen(library_allowed, ALLOWED)
        for number, line in enumerate((root / name).read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = included_module(match.group(1), match.group(2))
            if target is None:
                continue  # a local folder of the module itself (files/tests/...)
            if target.startswith("ui/"):
                problems.append(f"{name}:{number}: {target} is no header of ui/embed's libraries")
                continue
            outer = "desktop" if target.startswith("desktop/") or target == "shell" else target
            if outer not in allowed:
                what = target if match.group(1) == "ui" else match.group(1) + "/"
                problems.append(f"{name}:{number}: {module} may not include {what}")
                continue
            if library is not None and target not in library_allowed:
                problems.append(f"{name}:{number}: {library} may not include {target}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
