#!/usr/bin/env python3
"""Checks that the folders of src/ use only the folders below them.

The order of the layers is written in one place, src/LAYERS: one folder name
per line, bottom first, '#' starts a comment. A folder may use itself and
the folders listed before it, never one listed after it. The check covers:

  * every quoted include "x/..." in the sources of src/<folder>/ (headers and
    C++ files, subfolders too): x must be the folder itself or one below it.
    A quoted include whose first part is not a folder of src/ ("stdio.h",
    "gtest/gtest.h") and every angle-bracket include are left alone; a
    relative one ("../x/y.h") is resolved from the including file first;
  * every tavrin_<name> library named in a target_link_libraries call of
    src/<folder>/CMakeLists.txt: tavrin_<folder> belongs to that folder, a
    few other names belong to the folder that defines them (LIBRARY_FOLDERS);
  * every folder of src/ that holds sources is listed in src/LAYERS (a listed
    folder that does not exist yet is fine).

Each breach is one line, "file:line: <folder> includes <other> (above it)",
and the exit status is 1; with none, one summary line and status 0. A
missing or malformed src/LAYERS gives status 2.

  scripts/check_layers.py [--root DIR]           the check (DIR: the source tree)
  scripts/check_layers.py [--root DIR] --graph   the folder-level include graph

Standard library only, so that it runs wherever the tests run.
"""
import argparse
import pathlib
import re
import sys

# Libraries of src/ whose name is not tavrin_<folder>, and the folder each
# belongs to. Keep this short: a folder normally builds one library.
LIBRARY_FOLDERS = {
    "tavrin_signing": "config",
}

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
NAME = re.compile(r"^[A-Za-z0-9_]+$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK_CALL = re.compile(r"\btarget_link_libraries\s*\(", re.IGNORECASE)
LIBRARY = re.compile(r"\btavrin_[A-Za-z0-9_]+\b")


class LayersError(Exception):
    """src/LAYERS is missing or malformed."""


def read_layers(path):
    """The folder names of the layers file, bottom first."""
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as error:
        raise LayersError("%s: cannot be read (%s)" % (path, error.strerror))
    order = []
    for number, line in enumerate(text.splitlines(), 1):
        name = line.split("#", 1)[0].strip()
        if not name:
            continue
        if not NAME.match(name):
            raise LayersError("%s:%d: '%s' is not one folder name" % (path, number, name))
        if name in order:
            raise LayersError("%s:%d: %s is listed twice" % (path, number, name))
        order.append(name)
    if not order:
        raise LayersError("%s: lists no folder" % path)
    return order


def source_files(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def source_folders(src):
    """The folders of src/ that hold sources, by name."""
    return sorted(d.name for d in src.iterdir() if d.is_dir() and source_files(d))


def strip_cmake_comment(line):
    """The line without its '#' comment (a '#' inside quotes stays)."""
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == "#" and not quoted:
            return line[:i]
    return line


def link_calls(path):
    """(line, text) of every target_link_libraries call, arguments only."""
    lines = [strip_cmake_comment(l) for l in path.read_text(encoding="utf-8").splitlines()]
    text = "\n".join(lines)
    for match in LINK_CALL.finditer(text):
        depth, end = 1, match.end()
        while end < len(text) and depth:
            if text[end] == "(":
                depth += 1
            elif text[end] == ")":
                depth -= 1
            end += 1
        yield text, match.end(), end


class Checker:
    def __init__(self, root):
        self.root = root
        self.src = root / "src"
        self.order = read_layers(self.src / "LAYERS")
        self.rank = {name: i for i, name in enumerate(self.order)}
        self.present = source_folders(self.src) if self.src.is_dir() else []
        self.known = set(self.order) | {d.name for d in self.src.iterdir() if d.is_dir()}
        self.problems = []
        self.includes = 0
        self.links = 0
        self.graph = {}

    def where(self, path, line=None):
        try:
            shown = path.relative_to(self.root)
        except ValueError:
            shown = path
        return "%s:%d" % (shown, line) if line is not None else str(shown)

    def judge(self, folder, other, place, verb):
        """Records a breach when folder may not use other."""
        if other == folder:
            return
        if other not in self.rank:
            self.problems.append("%s: %s %s %s (not in src/LAYERS)" % (place, folder, verb, other))
        elif self.rank[other] > self.rank[folder]:
            self.problems.append("%s: %s %s %s (above it)" % (place, folder, verb, other))

    def included_folder(self, source, target):
        """The src/ folder an include names, or None when it names none."""
        parts = pathlib.PurePosixPath(target).parts
        if not parts:
            return None
        if parts[0] in (".", ".."):
            resolved = (source.parent / target).resolve()
            try:
                inside = resolved.relative_to(self.src.resolve()).parts
            except ValueError:
                return None
            return inside[0] if len(inside) > 1 else None
        return parts[0] if parts[0] in self.known and len(parts) > 1 else None

    def check_includes(self, folder):
        used = self.graph.setdefault(folder, set())
        for source in source_files(self.src / folder):
            text = source.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                other = self.included_folder(source, match.group(1))
                if other is None:
                    continue
                self.includes += 1
                if other != folder:
                    used.add(other)
                if folder in self.rank:  # an unlisted folder is reported once, as a whole
                    self.judge(folder, other, self.where(source, number), "includes")

    def check_links(self, folder):
        for cmake in sorted((self.src / folder).rglob("CMakeLists.txt")):
            for text, start, end in link_calls(cmake):
                for match in LIBRARY.finditer(text, start, end):
                    name = match.group(0)
                    line = text.count("\n", 0, match.start()) + 1
                    place = self.where(cmake, line)
                    other = LIBRARY_FOLDERS.get(name)
                    if other is None:
                        other = name[len("tavrin_"):]
                        if other not in self.known:
                            self.problems.append(
                                "%s: %s links %s (no folder of src/; name it in LIBRARY_FOLDERS "
                                "of scripts/check_layers.py)" % (place, folder, name))
                            continue
                    self.links += 1
                    self.judge(folder, other, place, "links")

    def run(self):
        for folder in self.present:
            if folder not in self.rank:
                self.problems.append("%s/: %s is not listed in src/LAYERS" %
                                     (self.where(self.src / folder), folder))
        for folder in self.order:
            if folder in self.present:
                self.check_includes(folder)
                self.check_links(folder)
        for folder in self.present:
            if folder not in self.rank:
                self.check_includes(folder)  # for the graph
        return self.problems

    def graph_lines(self):
        """One line per folder, top first: folder -> used folders, bottom first."""
        lines = []
        listed = [f for f in reversed(self.order) if f in self.present]
        extra = [f for f in self.present if f not in self.rank]
        for folder in extra + listed:
            used = sorted(self.graph.get(folder, ()),
                          key=lambda f: (self.rank.get(f, len(self.order)), f))
            shown = []
            for other in used:
                upward = (folder not in self.rank or other not in self.rank
                          or self.rank[other] > self.rank[folder])
                shown.append(other + (" (!)" if upward else ""))
            lines.append("%s -> %s" % (folder, " ".join(shown) if shown else "(nothing)"))
        return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent,
                        help="the source tree (default: the one holding this script)")
    parser.add_argument("--graph", action="store_true",
                        help="print the folder-level include graph instead of the verdict")
    args = parser.parse_args(argv)
    root = args.root.resolve()
    try:
        checker = Checker(root)
    except LayersError as error:
        print("check_layers: %s" % error, file=sys.stderr)
        return 2
    problems = checker.run()
    if args.graph:
        for line in checker.graph_lines():
            print(line)
        if problems:
            print("(!) against the order of src/LAYERS")
        return 0
    for problem in problems:
        print(problem)
    if problems:
        print("check_layers: %d use(s) against the order of src/LAYERS" % len(problems),
              file=sys.stderr)
        return 1
    print("check_layers: %d folders, %d includes and %d links follow src/LAYERS" %
          (len(checker.present), checker.includes, checker.links))
    return 0


if __name__ == "__main__":
    sys.exit(main())
