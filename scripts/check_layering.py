#!/usr/bin/env python3
"""Fails when the layering of src/ is broken, or the design notes no longer describe it.

Reads src/CMakeLists.txt: every folder of src/ must hold the sources of exactly one library, a
library may link only libraries added before it, and a file of folder A may include "B/..." only
when A's library is B's or links B's, directly or through other libraries. The library table of
docs/design.md (beside src/) must list every library of src/CMakeLists.txt, by its folder, in the
order they are added.

With --accessors it also fails on a process-wide object reached below the composition root: a
file of src/ outside src/shell/ (and main.cpp) that declares or calls one of the accessors below,
or a free function that hands out a function-local static object by reference or keeps one made
with `new` for the life of the process.

Usage: check_layering.py [--accessors] [SRC_DIR]
"""
import argparse
import pathlib
import re
import sys

# The accessors the composition root replaced: their objects are built by Runtime (src/shell)
# and handed down by reference. logger() stays process-wide.
ACCESSORS = (
    "processStores", "initStores", "processUsers", "processTokens", "appliedSettings",
    "publishSettings", "settingsKey", "setSettingsKey", "sharedClient", "replaceSharedClient",
    "setSharedRetryPolicy", "deliveries", "callOutbound", "resultWriter", "resultLineWriters",
    "processLineQueue", "housekeepingQueue", "myCron", "machineReader", "statusCounters",
    "lossLines", "processValues", "processIngestionServices",
)
# Those that take arguments: any call counts, not only an empty one.
PUBLISHERS = ("initStores", "publishSettings", "setSettingsKey", "replaceSharedClient",
              "setSharedRetryPolicy", "callOutbound")

# Where process-wide objects may be made and reached: the composition root and the logger.
ROOT_FOLDERS = ("shell",)
ROOT_FILES = ("main.cpp", "logging/logger.h", "logging/logger.cpp")
# Function-local statics that are process-wide by nature and hold no state of the relay's:
# (file, function) -> why.
STATIC_ALLOWED = {
    ("core/clock.cpp", "systemClock"): "the system clock has no state",
    ("logging/file_system.cpp", "realFileSystem"): "the real file system has no state",
    ("store/fault_vfs.cpp", "instance"): "SQLite's list of VFSs is process-wide",
}

parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("src", nargs="?", type=pathlib.Path,
                    default=pathlib.Path(__file__).resolve().parent.parent / "src")
parser.add_argument("--accessors", action="store_true",
                    help="also fail on process-wide objects reached outside src/shell")
args = parser.parse_args()
src = args.src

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
added = list(folder_of_library)  # in the order of add_library

links = {name: set() for name in folder_of_library}
for name, body in re.findall(r"target_link_libraries\(\s*(\w+)([^)]*)\)", cmake):
    if name in links:
        later = [w for w in body.split() if w in links and added.index(w) > added.index(name)]
        for library in dict.fromkeys(later):
            problems.append(f"{name} links {library}, which src/CMakeLists.txt adds after it")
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
sources = [p for p in sorted(src.rglob("*")) if p.suffix in (".h", ".cpp")]
for path in sources:
    if path.parent == src:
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


def check_design_table():
    """The Layout table of docs/design.md against the libraries of src/CMakeLists.txt."""
    doc = src.parent / "docs" / "design.md"
    if not doc.is_file():
        return [f"{doc}: missing, so its library table cannot be checked"]
    text = doc.read_text()
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if section is None:
        return ["docs/design.md: no section '## Layout' with the library table"]
    row = re.compile(r"^\|\s*`src/([\w/.]+)`\s*\|\s*`(\w+)`\s*\|", re.M)
    listed = [(folder, library) for folder, library in row.findall(section.group(1))
              if "." not in folder]  # src/main.cpp is the executable, not a library
    found = []
    table = [library for _, library in listed]
    for folder, library in listed:
        if library not in folder_of_library:
            found.append(f"docs/design.md lists {library} (src/{folder}), which src/CMakeLists.txt "
                         "does not add")
        elif folder_of_library[library] != folder:
            found.append(f"docs/design.md puts {library} in src/{folder}, src/CMakeLists.txt "
                         f"builds it from src/{folder_of_library[library]}")
    for library in added:
        if library not in table:
            found.append(f"docs/design.md: the library table lacks {library} "
                         f"(src/{folder_of_library[library]})")
    in_both = [library for library in table if library in folder_of_library]
    expected = [library for library in added if library in in_both]
    if in_both != expected:
        first = next(i for i, (a, b) in enumerate(zip(in_both, expected)) if a != b)
        found.append(f"docs/design.md: the library table lists {in_both[first]} where "
                     f"src/CMakeLists.txt adds {expected[first]}; list them in the order of "
                     f"add_library: {', '.join(expected)}")
    return found


problems += check_design_table()


def blank_comments_and_literals(code):
    """The code with comments, string and character literals blanked, newlines kept."""
    # A quote after a letter or digit is a digit separator (20'000), not a character literal.
    token = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                       r"(?<!\w)'(?:\\.|[^'\\\n])*'", re.S)

    def blank(match):
        text = match.group(0)
        if text.startswith("/"):
            return re.sub(r"[^\n]", " ", text)
        return text[0] + re.sub(r"[^\n]", " ", text[1:-1]) + text[-1]

    code = token.sub(blank, code)
    # Preprocessor lines, continuations included, are no part of any statement.
    return re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group(0)),
                  code, flags=re.M)


# What the text before a '{' looks like, once blanks are folded: a statement that opens code, a
# lambda, a class, or a function's parameter list and qualifiers.
CONTROL = re.compile(r"^(?:else|if|for|while|switch|do|try|catch|case)\b|^default\s*:")
LAMBDA = re.compile(r"\[[^\[\]]*\] ?(?:\([^()]*\))? ?(?:(?:mutable|constexpr|noexcept) ?)*"
                    r"(?:-> ?[\w:<>, *&]+)?$")
CLASS = re.compile(r"(?:^|[\s>])(?:class|struct|union|enum)\b[^()]*$")
FUNCTION = re.compile(r"(?:\)|\bconst|\bnoexcept|\boverride|\bfinal|-> ?[\w:<>, *&]+)$")


def scopes(code):
    """Splits `code` into statements with the kind of scope each sits in.

    Yields (offset, text, kind, function) for every piece of text ended by ';' or '{' at the
    scope's own level: kind is 'namespace', 'class', 'code' (a function, lambda or block) or
    'init' (a braced initialiser); function is the header of the innermost function around it.
    """
    stack = [("namespace", None)]  # (kind, function header)
    parens = [0]
    start = 0
    for match in re.finditer(r"[{}();]", code):
        char = match.group(0)
        if char == "(":
            parens[-1] += 1
            continue
        if char == ")":
            parens[-1] -= 1
            continue
        if char == ";" and parens[-1] > 0:
            continue  # the clauses of a for
        text = code[start:match.start()]
        head = " ".join(text.split())
        kind, function = stack[-1]
        if char in ";{":
            yield start, text, kind, function
        if char == "{":
            if re.search(r"(?:^|\s)namespace(?:\s+[\w:]+)?$|^extern\b", head):
                inner = ("namespace", None)
            elif kind != "init" and CLASS.search(head) and "=" not in head:
                inner = ("class", None)
            elif CONTROL.match(head) or LAMBDA.search(head):
                inner = ("code", function)
            elif kind in ("namespace", "class") and FUNCTION.search(head):
                inner = ("code", head)
            elif head == "" and kind in ("code", "namespace", "class"):
                inner = ("code", function)  # a block, or a body after a member's braced init
            elif parens[-1] == 0 and kind == "code" and FUNCTION.search(head) and "=" not in head:
                inner = ("code", function)  # a local class's member, close enough
            else:
                inner = ("init", function)
            stack.append(inner)
            parens.append(0)
        elif char == "}" and len(stack) > 1:
            stack.pop()
            parens.pop()
        start = match.end()


def function_name(header):
    """The name and the return type of the function a header defines."""
    match = re.search(r"((?:\w+::)*)(~?\w+)\s*\(", header)
    if match is None:
        return "", "", ""
    return match.group(2), header[:match.start()].strip(), match.group(1)


def check_accessors():
    found = []
    names = "|".join(ACCESSORS)
    # Called (group 2 holds ")" for an empty argument list), or taken as a value.
    called = re.compile(rf"(?<![\w.>])(?:::)?(?:solbrane::)?({names})\s*\(\s*(\)?)")
    taken = re.compile(rf"=\s*&?(?:solbrane::)?({names})\s*[,;)}}]")
    static = re.compile(r"^\s*static\s+(?!(?:const|constexpr|thread_local|inline)\b)"
                        r"([^=({]*?)\b(\w+)\s*(?:[=({].*)?$", re.S)
    for path in sources:
        name = path.relative_to(src).as_posix()
        if name.split("/")[0] in ROOT_FOLDERS or name in ROOT_FILES:
            continue
        code = blank_comments_and_literals(path.read_text())

        def line_of(offset, code=code):
            return code.count("\n", 0, offset) + 1

        statements = list(scopes(code))
        # Statements of class bodies, whose members may share an accessor's name.
        members = [(offset, offset + len(text)) for offset, text, kind, _ in statements
                   if kind == "class"]
        for match in list(called.finditer(code)) + list(taken.finditer(code)):
            accessor = match.group(1)
            if match.re is called:
                if not match.group(2) and accessor not in PUBLISHERS:
                    continue  # a call with arguments: some other function of that name
                before = code[:match.start()].rstrip()[-1:]
                if before not in "=(,{" and any(b <= match.start() < e for b, e in members):
                    continue  # a class's own member of that name, not a default argument
            found.append((name, line_of(match.start()),
                          f"names {accessor}(), a process-wide accessor: hand its object in by "
                          "reference from src/shell"))
        for offset, text, kind, function in statements:
            if kind != "code" or function is None:
                continue
            declared = static.match(text)
            if declared is None or "(" in declared.group(1):
                continue
            variable = declared.group(2)
            fname, returns, qualifier = function_name(function)
            if (name, fname) in STATIC_ALLOWED:
                continue
            # The rest of the function: free functions close at the start of a line.
            closing = re.search(r"^\}", code[offset:], re.M)
            body = code[offset:offset + closing.start()] if closing else code[offset:]
            made_with_new = re.search(r"=\s*new\b", text) is not None
            handed_out = (not qualifier and re.search(r"(?<!&)&$", returns) is not None and
                          re.search(rf"\breturn\s+\*?\s*{variable}\s*;", body) is not None)
            line = line_of(offset + len(text) - len(text.lstrip()))
            if handed_out:
                found.append((name, line, f"{fname}() hands out its static {variable} by "
                                          "reference: a process-wide accessor"))
            elif made_with_new:
                found.append((name, line, f"{fname}() keeps a process-wide {variable} (a static "
                                          "made with new)"))
    return [f"{name}:{line}: {what}" for name, line, what in sorted(set(found))]


if args.accessors:
    problems += check_accessors()

for problem in dict.fromkeys(problems):
    print(problem)
sys.exit(1 if problems else 0)
