#!/usr/bin/env python3
"""Fails when a source file includes a header of a library its own library does not link.

Reads src/CMakeLists.txt: every folder of src/ must hold the sources of exactly one library, and
a file of folder A may include "B/..." only when A's library is B's or links B's, directly or
through other libraries. Usage: check_layering.py [SRC_DIR]
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
cmake = (src / "CMakeLists.txt").read_text()
cmake = re.sub(r"#[^\n]*", "", cmake)

folder_of_library = {}
library_of_folder = {}
problems = []
for name, body in re.findall(r"add_library\(\s*(\w+)\s+STATIC([^)]*)\)", cmake):
    folders = {pathlib.PurePosixPath(f).parts[0] for f in body.split() if "/" in f}
    if len(folders) != 1:
        problems.append(f"{name}: sources in {len(folders)} folders ({', '.join(sorted(folders))})")
        continue
    folder = folders.pop()
    if folder in library_of_folder:
        problems.append(f"src/{folder} holds two libraries: {library_of_folder[folder]} and {name}")
    library_of_folder[folder] = name
    folder_of_library[name] = folder

links = {name: set() for name in folder_of_library}
for name, body in re.findall(r"target_link_libraries\(\s*(\w+)([^)]*)\)", cmake):
    if name in links:
        links[name].update(w for w in body.split() if w in folder_of_library)


def reachable(name):
    seen, todo = set(), [name]
    while todo:
        for dep in links.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


for name in links:
    if name in reachable(name):
        problems.append(f"{name} links itself through a cycle")

include = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"', re.M)
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp") or path.parent == src:
        continue
    folder = path.relative_to(src).parts[0]
    own = library_of_folder.get(folder)
    if own is None:
        problems.append(f"src/{folder} belongs to no library")
        continue
    allowed = reachable(own) | {own}
    for target in include.findall(path.read_text()):
        library = library_of_folder.get(target)
        if library is None:
            problems.append(f"{path.relative_to(src)} includes from src/{target}, which is no library")
        elif library not in allowed:
            problems.append(f"{path.relative_to(src)} includes {target}/ but {own} does not link {library}")

for problem in dict.fromkeys(problems):
    print(problem)
sys.exit(1 if problems else 0)
