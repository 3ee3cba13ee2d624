#!/usr/bin/env python3
"""Checks that the source folders include each other only one way.

A folder is a module: core/<name>, agent, desktop, server. Each may include only the
modules listed for it in ALLOWED (directly; what those include comes along), and the
table itself must have no cycle. Tests and benchmarks of a module may include its own
headers and what the module may include, plus the modules listed in TEST_EXTRA.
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
    "session_types": {"common", "messages"},
    "rate": {"common", "session_types"},
    "capture": {"common", "x11", "session_types", "fetch"},
    "clipboard": {"common", "x11", "session_types"},
    "input": {"common", "x11", "session_types"},
    "cursor": {"common", "x11", "session_types"},
    "files": {"common", "messages", "session_types", "clipboard"},
    "control": {"common", "session_types", "capture", "clipboard", "cursor", "input", "rate"},
    "session": {"common", "messages", "session_types", "rate"},
    "engine": {"common", "messages", "session_types"},
    "agent": {"common", "messages", "session_types", "engine", "session", "capture", "control", "clipboard",
              "files", "input", "fetch"},
    "desktop": {"common", "messages", "session_types", "engine", "files", "agent", "fetch"},
    "server": {"common"},
}
# What a module's tests and benchmarks may use beyond the module's own table.
TEST_EXTRA = {
    "agent": {"x11"},
    "files": {"session"},  # the benchmark runs the file channel over real WebRTC channels
}

# Benchmarks of the whole programs end to end (like tests/e2e): no module of their own.
END_TO_END_BENCHMARKS = {"video"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/')


def module_of(path: pathlib.PurePosixPath):
    parts = path.parts
    if parts[0] == "core" and len(parts) > 2:
        return parts[1], "tests" in parts[2:]
    if parts[0] in ("agent", "desktop", "server"):
        return parts[0], "tests" in parts[1:]
    if parts[0] == "bench" and len(parts) > 2:
        if parts[1] in END_TO_END_BENCHMARKS:
            return None, False
        return parts[1], True
    return None, False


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
            allowed = allowed | TEST_EXTRA.get(module, set())
            # A test may use everything its module may use, and what those modules use.
            for dep in list(allowed):
                allowed = allowed | ALLOWED.get(dep, set())
        for number, line in enumerate((root / name).read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target not in ALLOWED and target not in ("agent", "desktop", "server"):
                continue  # a local folder of the module itself (files/tests/...)
            if target not in allowed:
                problems.append(f"{name}:{number}: {module} may not include {target}/")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
