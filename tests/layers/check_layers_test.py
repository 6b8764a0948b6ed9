#!/usr/bin/env python3
"""The layer check against tiny trees built for real.

Each case writes a few files in the project's folder layout, compiles them
with Ninja (deps = gcc, as CMake's Ninja builds do) or with plain -MD files,
and runs scripts/check_layers.py with the project's own table on the
result. The bad cases are includes that once compiled in this project and
passed the grep that came before; each must fail, naming the edge.

Usage: check_layers_test.py [CXX [NINJA]]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")
TABLE = os.path.join(ROOT, "scripts", "layers.conf")
CXX = sys.argv[1] if len(sys.argv) > 1 else "c++"
NINJA = sys.argv[2] if len(sys.argv) > 2 else "ninja"

# The headers every case can include, at their places in the project.
TREE = {
    "recordmanager/include/rmcall.h": "#pragma once\n",
    "recordmanager/handle_table.h": '#pragma once\n#include "session.h"\n',
    "recordmanager/record/session.h": '#pragma once\n#include "engine.h"\n',
    "recordmanager/record/key_codec.h": '#pragma once\n#include "engine.h"\n',
    "recordmanager/storage/interface/engine.h": '#pragma once\n#include "rmcall.h"\n',
    "recordmanager/storage/lmdb/lmdb_internal.h": "#pragma once\n#include <lmdb.h>\n",
    "recordmanager/storage/lmdb/tables.h": '#pragma once\n#include "lmdb_internal.h"\n',
    "recordmanager/storage/memory/memory_state.h": '#pragma once\n#include "engine.h"\n',
    "library/dbfile.h": '#pragma once\n#include "rmcall.h"\n',
}

# Each folder's include roots as its CMake target once had them: the
# storage root exposing every engine's folder is what let the bad includes
# compile, and the check must catch them even then.
ROOTS = {
    "recordmanager/": ["recordmanager/include", "recordmanager/record", "recordmanager/storage/interface", "recordmanager/storage", "recordmanager/storage"],
    "recordmanager/record/": ["recordmanager/include", "recordmanager/record", "recordmanager/storage/interface", "recordmanager/storage", "recordmanager/storage"],
    "recordmanager/storage/lmdb/": ["recordmanager/storage/lmdb", "recordmanager/storage/interface", "recordmanager/storage", "recordmanager/include"],
    "recordmanager/storage/wal/": ["recordmanager/storage/interface", "recordmanager/storage", "recordmanager/include"],
    "tools/": ["tools", "recordmanager/include", "recordmanager"],
    "tests/": ["recordmanager/include", "recordmanager/storage/interface", "recordmanager/storage", "recordmanager/storage/lmdb"],
}

GOOD = {
    "recordmanager/rmcall.cpp": '#include "handle_table.h"\n#include "key_codec.h"\n',
    "recordmanager/record/session.cpp":
        '#include "session.h"\n#if 0\n#include "../handle_table.h"\n#endif\n',
    "recordmanager/storage/lmdb/lmdb_engine.cpp": '#include "tables.h"\n#include "engine.h"\n',
    "tools/main.cpp": '#include "rmcall.h"\n',
    # Tests reach into the engines on purpose and are not held.
    "tests/engine_test.cpp": '#include "lmdb_internal.h"\n',
}

# name: (sources, lines the check must print); every other source is GOOD's.
CASES = {
    "clean tree": ({}, []),
    "record includes an engine's internal header (which brings lmdb.h)": (
        {"recordmanager/record/session.cpp": '#include "lmdb/lmdb_internal.h"\n'},
        ["recordmanager/record/session.cpp (record) -> recordmanager/storage/lmdb/lmdb_internal.h (lmdb)",
         "recordmanager/record/session.cpp (record) -> /usr/include/lmdb.h (lmdb.h)"]),
    "record includes the memory engine's state": (
        {"recordmanager/record/session.cpp": '#include "memory/memory_state.h"\n'},
        ["recordmanager/record/session.cpp (record) -> recordmanager/storage/memory/memory_state.h (memory)"]),
    "record includes the entry's table of opens": (
        {"recordmanager/record/session_read.cpp": '#include "../handle_table.h"\n'},
        ["recordmanager/record/session_read.cpp (record) -> recordmanager/handle_table.h (entry)"]),
    "an engine includes the record layer's key codec": (
        {"recordmanager/storage/lmdb/lmdb_engine.cpp": '#include "../../record/key_codec.h"\n'},
        ["recordmanager/storage/lmdb/lmdb_engine.cpp (lmdb) -> recordmanager/record/key_codec.h (record)"]),
    "the utility includes an engine's header": (
        {"tools/main.cpp": '#include "storage/lmdb/tables.h"\n'},
        ["tools/main.cpp (tools) -> recordmanager/storage/lmdb/tables.h (lmdb)",
         "tools/main.cpp (tools) -> /usr/include/lmdb.h (lmdb.h)"]),
    "an include spelt through a macro": (
        {"recordmanager/record/session.cpp": '#define ENGINE "lmdb/tables.h"\n#include ENGINE\n'},
        ["recordmanager/record/session.cpp (record) -> recordmanager/storage/lmdb/tables.h (lmdb)"]),
    "a record header includes the entry's, seen only from the entry": (
        {"recordmanager/record/session.h": '#pragma once\n#include "../handle_table.h"\n',
         "recordmanager/handle_table.h": "#pragma once\n",
         "recordmanager/rmcall.cpp": '#include "session.h"\n',
         "recordmanager/record/session.cpp": "\n"},
        ["recordmanager/record/session.h (record) -> recordmanager/handle_table.h (entry)"
         "  (compiling recordmanager/rmcall.cpp)"]),
    "a folder no layer claims": (
        {"recordmanager/storage/wal/wal.cpp": '#include "engine.h"\n'},
        ["recfile: no layer in", "  recordmanager/storage/wal/wal.cpp"]),
}


def roots_for(source):
    folder = max((f for f in ROOTS if source.startswith(f)), key=len)
    return ROOTS[folder]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def build(work, sources, use_ninja):
    """Writes the tree, compiles it, and leaves a build folder to check."""
    src, out = os.path.join(work, "src"), os.path.join(work, "build")
    files = dict(TREE)
    files.update(GOOD)
    files.update(sources)
    for rel, text in files.items():
        write(os.path.join(src, rel), text)
    os.makedirs(out)
    commands, rules = [], ["rule cxx\n  command = $cmd\n  deps = gcc\n  depfile = $out.d\n"]
    for rel in sorted(r for r in files if r.endswith(".cpp")):
        obj = "obj/" + rel + ".o"
        args = [CXX, "-MD", "-MF", obj + ".d"]
        args += ["-I" + os.path.join(src, r) for r in roots_for(rel)]
        args += ["-o", obj, "-c", os.path.join(src, rel)]
        commands.append({"directory": out, "file": os.path.join(src, rel), "arguments": args})
        rules.append(f"build {obj}: cxx {os.path.join(src, rel)}\n  cmd = {' '.join(args)}\n")
    with open(os.path.join(out, "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    if use_ninja:
        write(os.path.join(out, "build.ninja"), "\n".join(rules))
        subprocess.run([NINJA, "-C", out, "-j", "1"], check=True, capture_output=True)
    else:
        for c in commands:
            os.makedirs(os.path.join(out, os.path.dirname(c["arguments"][-3])), exist_ok=True)
            subprocess.run(c["arguments"], cwd=out, check=True)
    return src, out


def run_check(src, out):
    return subprocess.run([sys.executable, CHECK, "--table", TABLE, "--source-root", src, out],
                          capture_output=True, text=True)


def main():
    failures = 0
    for use_ninja in (True, False):
        how = "ninja deps" if use_ninja else "-MD files"
        for name, (sources, expected) in CASES.items():
            with tempfile.TemporaryDirectory(prefix="recfile-layers-") as work:
                result = run_check(*build(work, sources, use_ninja))
            printed = result.stdout + result.stderr
            wrong = []
            if expected and result.returncode != 1:
                wrong.append(f"exit {result.returncode}, expected 1")
            if not expected and result.returncode != 0:
                wrong.append(f"exit {result.returncode}, expected 0")
            wrong += [f"missing line: {line}" for line in expected
                      if not any(p.strip().startswith(line.strip()) for p in printed.splitlines())]
            print(("FAIL" if wrong else "ok  ") + f" [{how}] {name}")
            if wrong:
                failures += 1
                print("\n".join("     " + w for w in wrong))
                print("     the check printed:\n" + printed)
    # An object without a record of its includes was not built: the check
    # must not take silence for a pass.
    with tempfile.TemporaryDirectory(prefix="recfile-layers-") as work:
        src, out = build(work, {}, True)
        os.remove(os.path.join(out, ".ninja_deps"))
        result = run_check(src, out)
        ok = result.returncode == 2 and "build first" in result.stderr
        print(("ok  " if ok else "FAIL") + " [ninja deps] an unbuilt tree is no pass")
        failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    if shutil.which(CXX) is None or shutil.which(NINJA) is None:
        print(f"needs {CXX} and {NINJA}", file=sys.stderr)
        sys.exit(1)
    sys.exit(main())
