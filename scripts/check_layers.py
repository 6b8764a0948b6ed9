#!/usr/bin/env python3
"""Checks every include of a built tree against the layer table.

What an object includes is read from the compiler's own record of it, not
from the #include lines: Ninja's deps log (ninja -t deps) in a Ninja build,
the -MD files (OBJECT.d) in any other. That record holds every header a
translation unit read, however it was named (a relative path, an include
root that exposes more than it should, a macro), so an include that breaks
the layers cannot pass by being spelt differently. Each header's own
#include lines are then resolved the way the compiler resolves them, against
the object's include roots, and kept only when the file they name is in the
object's record: that catches a header that reaches past its layer even
when every source that includes it may see both. (An #include line that an
#if turns off still counts when the object read that file anyway: the check
errs towards an edge too many, never one too few.)

Usage: check_layers.py [--table FILE] [--source-root DIR] BUILD_DIR
Exit status 0 when every edge is allowed, 1 when some are not (each printed
as source -> header with both layers), 2 when the build cannot be read.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class Failure(Exception):
    """The build or the table cannot be read: nothing was checked."""


# ---- the table -------------------------------------------------------------


class Table:
    def __init__(self):
        self.patterns = []  # (fixed start length, regex, layer) for the tree
        self.system = []  # (tail, is folder, layer) for <X> patterns
        self.unchecked = set()
        self.layers = set()
        self.allowed = {}

    def add_paths(self, layer, paths):
        self.layers.add(layer)
        for path in paths:
            if path.startswith("<") and path.endswith(">"):
                tail = path[1:-1]
                self.system.append((tail, tail.endswith("/"), layer))
            elif path.endswith("/"):
                regex = re.compile(re.escape(path) + ".*")
                self.patterns.append((len(path), regex, layer))
            else:
                fixed = path.split("*", 1)[0]
                regex = re.compile("[^/]*".join(re.escape(p) for p in path.split("*")))
                self.patterns.append((len(fixed), regex, layer))

    def layer_of_tree_path(self, rel):
        best = None
        for fixed, regex, layer in self.patterns:
            if regex.fullmatch(rel) and (best is None or fixed > best[0]):
                best = (fixed, layer)
        return best[1] if best else None

    def layer_of_system_path(self, path):
        for tail, folder, layer in self.system:
            if ("/" + tail in path) if folder else path.endswith("/" + tail):
                return layer
        return None

    def may_include(self, source_layer, header_layer):
        return (
            header_layer is None
            or header_layer == source_layer
            or header_layer in self.allowed.get(source_layer, ())
        )


def read_table(path):
    table = Table()
    allows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind, rest = words[0], words[1:]
            if kind in ("layer", "unchecked") and len(rest) >= 2:
                table.add_paths(rest[0], rest[1:])
                if kind == "unchecked":
                    table.unchecked.add(rest[0])
            elif kind == "allow" and len(rest) >= 1:
                allows.append((number, rest[0], rest[1:]))
            else:
                raise Failure(f"{path}:{number}: cannot read this line")
    for number, layer, targets in allows:
        for name in [layer] + targets:
            if name not in table.layers:
                raise Failure(f"{path}:{number}: no layer is called {name}")
        table.allowed.setdefault(layer, set()).update(targets)
    return table


# ---- the build -------------------------------------------------------------


class Object:
    """One compiled object: its source, its include roots, what it read."""

    def __init__(self, output, source, quote_dirs, dirs):
        self.output = output  # relative to the build folder
        self.source = source
        self.quote_dirs = quote_dirs  # -iquote
        self.dirs = dirs  # -I, -isystem, -idirafter in the compiler's order
        self.deps = []


def norm(path, base):
    return os.path.normpath(os.path.join(base, path))


def read_objects(build):
    path = os.path.join(build, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure(f"cannot read {path} ({e}); configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON")
    objects = []
    for entry in entries:
        directory = entry["directory"]
        args = entry.get("arguments") or shlex.split(entry["command"])
        output, quote_dirs, dirs = None, [], []
        i = 0
        while i < len(args):
            arg = args[i]
            for flag, into in (("-iquote", quote_dirs), ("-isystem", dirs), ("-idirafter", dirs), ("-I", dirs), ("-o", None)):
                if arg == flag and i + 1 < len(args):
                    value, i = args[i + 1], i + 1
                elif arg.startswith(flag) and len(arg) > len(flag):
                    value = arg[len(flag):]
                else:
                    continue
                if into is None:
                    output = value
                else:
                    into.append(norm(value, directory))
                break
            i += 1
        if output is None:
            raise Failure(f"{path}: no -o in the command for {entry['file']}")
        output = os.path.relpath(norm(output, directory), build)
        objects.append(Object(output, norm(entry["file"], directory), quote_dirs, dirs))
    return objects


NINJA_HEAD = re.compile(r"^(.*): #deps \d+, deps mtime \d+ \((VALID|STALE)\)$")


def read_ninja_deps(build, objects):
    by_output = {o.output: o for o in objects}
    try:
        text = subprocess.run(
            ["ninja", "-C", build, "-t", "deps"] + sorted(by_output),
            check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise Failure(f"ninja -t deps failed in {build}: {e}")
    current = None
    for line in text.splitlines():
        if line.startswith("    ") and current is not None:
            current.deps.append(norm(line.strip(), build))
            continue
        current = None
        head = NINJA_HEAD.match(line)
        if head and head.group(1) in by_output:
            if head.group(2) == "STALE":
                raise Failure(f"the include record of {head.group(1)} is older than the object: build first")
            current = by_output[head.group(1)]


def read_depfiles(build, objects):
    for o in objects:
        path = os.path.join(build, o.output + ".d")
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        # make syntax: "target: dep dep \<newline> dep", spaces escaped.
        text = text.replace("\\\n", " ")
        first_rule = text.split("\n\n", 1)[0].split("\n", 1)[0]
        deps = first_rule.split(":", 1)[1] if ":" in first_rule else ""
        for word in re.split(r"(?<!\\)\s+", deps.strip()):
            if word:
                o.deps.append(norm(word.replace("\\ ", " "), build))


def read_build(build):
    objects = read_objects(build)
    if os.path.exists(os.path.join(build, "build.ninja")):
        read_ninja_deps(build, objects)
    else:
        read_depfiles(build, objects)
    return objects


# ---- the check -------------------------------------------------------------

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


class Checker:
    def __init__(self, table, source_root, build):
        self.table = table
        self.root = source_root
        self.build = build
        self.includes = {}  # header -> its #include lines
        self.bad = {}  # (from, to) -> (from layer, to layer, object's source)
        self.unclaimed = set()

    def tree_path(self, path):
        for base in (self.build, self.root):
            rel = os.path.relpath(path, base)
            if not rel.startswith(".."):
                return base, rel
        return None, None

    def layer(self, path):
        """The layer a file belongs to, None for one every layer may include."""
        base, rel = self.tree_path(path)
        if base is None:
            return self.table.layer_of_system_path(path)
        layer = self.table.layer_of_tree_path(rel)
        if layer is None and base == self.root:
            self.unclaimed.add(rel)
        return layer

    def shown(self, path):
        base, rel = self.tree_path(path)
        return rel if base == self.root else path

    def unchecked(self, o):
        return (self.table.layer_of_tree_path(o.output) in self.table.unchecked
                or self.layer(o.source) in self.table.unchecked)

    def edge(self, source, header, compiled):
        a, b = self.layer(source), self.layer(header)
        if a is not None and not self.table.may_include(a, b):
            self.bad.setdefault((source, header), (a, b, compiled))

    def resolve(self, header, quote, name, o, deps):
        """The file a header's #include names in this object, if it read one."""
        roots = ([os.path.dirname(header)] + o.quote_dirs if quote == '"' else []) + o.dirs
        for root in roots:
            candidate = os.path.normpath(os.path.join(root, name))
            if candidate in deps:
                return candidate
            if os.path.isfile(candidate):
                return None  # the compiler took this one, so the line was inactive
        tail = "/" + os.path.normpath(name)
        for dep in deps:
            if dep.endswith(tail) and self.tree_path(dep)[0] is None:
                return dep  # found in the compiler's own system folders
        return None

    def header_includes(self, header):
        if header not in self.includes:
            try:
                with open(header, encoding="utf-8", errors="replace") as f:
                    self.includes[header] = INCLUDE.findall(f.read())
            except OSError:
                self.includes[header] = []
        return self.includes[header]

    def check(self, o):
        deps = set(o.deps)
        for dep in o.deps:
            if dep != o.source:
                self.edge(o.source, dep, o.source)
            if dep != o.source and self.tree_path(dep)[0] is not None:
                for quote, name in self.header_includes(dep):
                    target = self.resolve(dep, quote, name, o, deps)
                    if target is not None:
                        self.edge(dep, target, o.source)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("build", help="a built build folder")
    parser.add_argument("--table", default=os.path.join(HERE, "layers.conf"))
    parser.add_argument("--source-root", default=os.path.dirname(HERE))
    args = parser.parse_args()
    build = os.path.normpath(os.path.abspath(args.build))
    root = os.path.normpath(os.path.abspath(args.source_root))
    try:
        table = read_table(args.table)
        objects = read_build(build)
    except Failure as e:
        print(f"recfile: layer check: {e}", file=sys.stderr)
        return 2

    checker = Checker(table, root, build)
    checked = skipped = includes = 0
    unbuilt = []
    for o in objects:
        if checker.unchecked(o):
            skipped += 1
            continue
        if not o.deps:
            unbuilt.append(o.output)
            continue
        checker.check(o)
        checked += 1
        includes += len(o.deps) - 1
    if unbuilt:
        print(f"recfile: layer check: no include record for {len(unbuilt)} objects "
              f"(build first), e.g. {unbuilt[0]}", file=sys.stderr)
        return 2

    failed = False
    if checker.unclaimed:
        failed = True
        print(f"recfile: no layer in {args.table} claims these files:", file=sys.stderr)
        for rel in sorted(checker.unclaimed):
            print(f"  {rel}", file=sys.stderr)
    if checker.bad:
        failed = True
        print(f"recfile: these includes cross the layers ({args.table}):", file=sys.stderr)
        for (a, b), (la, lb, compiled) in sorted(checker.bad.items()):
            via = "" if a == compiled else f"  (compiling {checker.shown(compiled)})"
            print(f"  {checker.shown(a)} ({la}) -> {checker.shown(b)} ({lb}){via}", file=sys.stderr)
    if failed:
        return 1
    print(f"recfile: layers hold: {checked} objects, {includes} includes "
          f"({skipped} objects of tests and benchmarks not held to them)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
