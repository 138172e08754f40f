#!/usr/bin/env python3
"""Prints the figures that say how easy the program is to carry on:
  - globals exported by src headers (extern declarations, extern "C" blocks left out);
  - files that start threads outside the loop record in common/kv_thread (kv_thread_start):
    the threads docs/DESIGN.md lists as not in the loop record;
  - files that join threads by hand (pthread_join outside the loop record);
  - files that keep their own stop flag and condition variable for a thread (a
    std::condition_variable beside a pthread_join, a kv_thread_start or a loop record, or one
    named for a stop);
  - include circles between modules (a module is a .h/.cpp pair of src/);
  - test seams in product files: hook records (struct ...Hooks), *_for_test functions and
    sleep setters (*_set_sleep);
  - the largest files of src/ (lines).
Usage: scripts/house_figures.py [top] [--largest N]
"""
import pathlib
import re
import sys

from check_includes import circles as find_circles  # the one circle finder, beside this file

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
EXTERN = re.compile(r'^\s*extern\s+(?!"C")', re.M)
THREAD_START = re.compile(r'\bkv_thread_start\s*\(')
CV_DECL = re.compile(r'\bstd::condition_variable\s+(\w+)')
SEAM = re.compile(r'\bstruct\s+\w+Hooks\b|\b\w+_for_test\s*\(|\b\w+_set_sleep\s*\(')
LOOP_HOME = ("src/common/kv_thread.h", "src/common/kv_thread.cpp")


def module_of(rel):
    return rel.rsplit(".", 1)[0]


def circles(top, files):
    edges = {}
    for path in files:
        rel = path.relative_to(top).as_posix()
        mine = module_of(rel)
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            target = top / "src" / inc
            if not target.exists():
                continue
            theirs = module_of(("src/" + inc))
            if theirs != mine:
                edges.setdefault(mine, set()).add(theirs)
    return find_circles(edges)


def main():
    args = sys.argv[1:]
    largest = 10
    if "--largest" in args:
        i = args.index("--largest")
        largest = int(args[i + 1])
        del args[i : i + 2]
    top = pathlib.Path(args[0] if args else ".").resolve()
    files = sorted(p for p in top.glob("src/**/*") if p.suffix in (".h", ".cpp") and p.is_file())
    exported = 0
    starts, joins, own_loops, seams = [], [], [], []
    for path in files:
        rel = path.relative_to(top).as_posix()
        text = path.read_text(errors="replace")
        if path.suffix == ".h":
            exported += len(EXTERN.findall(text))
        for m in sorted(set(SEAM.findall(text))):
            seams.append(f"{rel}: {m.rstrip('( ')}")
        if rel in LOOP_HOME:
            continue
        started = bool(THREAD_START.search(text))
        if started:
            starts.append(rel)
        if "pthread_join" in text:
            joins.append(rel)
        cvs = CV_DECL.findall(text)
        if cvs and ("pthread_join" in text or started or "KvLoop" in text or any("stop" in n for n in cvs)):
            own_loops.append(rel)
    rings = circles(top, files)
    print(f"globals exported by src headers: {exported}")
    print(f"files that start threads outside the loop record: {len(starts)}")
    for rel in starts:
        print(f"  {rel}")
    print(f"files that join threads by hand: {len(joins)}")
    for rel in joins:
        print(f"  {rel}")
    print(f"files with their own thread stop flag and condition variable: {len(own_loops)}")
    for rel in own_loops:
        print(f"  {rel}")
    print(f"test seams in product files: {len(seams)}")
    for seam in seams:
        print(f"  {seam}")
    print(f"include circles between modules: {len(rings)}")
    for ring in rings:
        print("  " + " <-> ".join(m.rsplit("/", 1)[-1] for m in ring))
    sizes = sorted(((len(p.read_text(errors="replace").splitlines()), p.relative_to(top).as_posix())
                    for p in files), reverse=True)
    print(f"largest files of src/ (lines):")
    for n, rel in sizes[:largest]:
        print(f"  {n:5d} {rel}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
