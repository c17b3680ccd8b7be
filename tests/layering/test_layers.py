"""The layer order of src/: the real tree follows it, and the checker
(scripts/check_layers.py) catches every kind of use against it.

The cases build small trees in a scratch directory: a src/LAYERS, a few
sources and CMakeLists.txt files, then run the checker on them with --root
and compare its report line by line.
"""
import pathlib
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = SOURCE / "scripts" / "check_layers.py"

# A tree that follows its order: every case starts from it and adds or
# replaces files. config is listed for the allow-listed tavrin_signing; net is
# listed and absent, which is allowed.
LAYERS = "# scratch order, bottom first\nbase\npool\ncrypto\nnet\nconfig\n"
BASE_TREE = {
    "src/LAYERS": LAYERS,
    "src/base/log.h": "// log\n#pragma once\n#include <cstdio>\n",
    "src/base/log.cpp": '// log\n#include "base/log.h"\n#include "stdio.h"\n',
    "src/base/CMakeLists.txt": "add_library(tavrin_base STATIC log.cpp)\n",
    "src/pool/pool.h": '// pool\n#pragma once\n#include "base/log.h"\n',
    "src/pool/CMakeLists.txt":
        "add_library(tavrin_pool STATIC pool.cpp)\n"
        "target_link_libraries(tavrin_pool PUBLIC tavrin_base)\n",
    "src/crypto/rc4.h": "// rc4\n#pragma once\n",
    "src/crypto/CMakeLists.txt":
        "add_library(tavrin_crypto STATIC rc4.cpp)\n"
        "target_link_libraries(tavrin_crypto PUBLIC tavrin_pool tavrin_base)\n",
    "src/config/values.h": '// values\n#pragma once\n#include "crypto/rc4.h"\n',
    "src/config/CMakeLists.txt":
        "add_library(tavrin_signing INTERFACE)\n"
        "add_library(tavrin_config STATIC values.cpp)\n"
        "target_link_libraries(tavrin_config PUBLIC tavrin_crypto\n"
        "                      PRIVATE tavrin_signing)\n",
}


def make_tree(root, changes):
    files = dict(BASE_TREE)
    files.update(changes)
    for name, text in files.items():
        if text is None:
            continue
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def check(root, *options):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), *options],
                          capture_output=True, text=True, timeout=60)


def test_the_real_tree_follows_the_layer_order():
    result = check(SOURCE)
    assert result.returncode == 0, "uses against src/LAYERS:\n" + result.stdout + result.stderr
    assert result.stdout.startswith("check_layers: ")


# (case, files added or replaced, expected report lines; none means accepted)
CASES = [
    ("same-folder and downward includes, downward and allow-listed links", {
        "src/pool/bget.cpp": '#include "pool/pool.h"\n#include "base/log.h"\n',
        "src/crypto/rc4.cpp": '#include "crypto/rc4.h"\n#include "pool/pool.h"\n'
                              '# include "base/log.h"\n#include "../pool/pool.h"\n',
    }, []),
    ("angle-bracket, non-folder and commented includes are left alone", {
        "src/base/clock.cpp": '#include <crypto/rc4.h>\n#include "gtest/gtest.h"\n'
                              '#include "config.h"\n// #include "crypto/rc4.h"\n',
        "src/base/CMakeLists.txt": "add_library(tavrin_base STATIC log.cpp)\n"
                                   "# target_link_libraries(tavrin_base tavrin_crypto)\n",
    }, []),
    ("upward include", {
        "src/base/clock.cpp": '// clock\n#include "base/log.h"\n#include "pool/pool.h"\n',
    }, ["src/base/clock.cpp:3: base includes pool (above it)"]),
    ("upward include from a header, several in one file", {
        "src/pool/pool.h": '#pragma once\n#include "crypto/rc4.h"\n#include "config/values.h"\n',
    }, ["src/pool/pool.h:2: pool includes crypto (above it)",
        "src/pool/pool.h:3: pool includes config (above it)"]),
    ("upward include through a relative path", {
        "src/base/clock.cpp": '#include "../crypto/rc4.h"\n',
    }, ["src/base/clock.cpp:1: base includes crypto (above it)"]),
    ("upward include in a subfolder", {
        "src/pool/detail/tags.h": '#include "crypto/rc4.h"\n',
    }, ["src/pool/detail/tags.h:1: pool includes crypto (above it)"]),
    ("upward link on a continued line", {
        "src/pool/CMakeLists.txt": "add_library(tavrin_pool STATIC pool.cpp)\n"
                                   "target_link_libraries(tavrin_pool\n"
                                   "  PUBLIC tavrin_base\n"
                                   "  PRIVATE tavrin_crypto)  # the wrong way\n",
    }, ["src/pool/CMakeLists.txt:4: pool links crypto (above it)"]),
    ("link of a library that no folder owns", {
        "src/crypto/CMakeLists.txt": "add_library(tavrin_crypto STATIC rc4.cpp)\n"
                                     "target_link_libraries(tavrin_crypto PUBLIC tavrin_extras)\n",
    }, ["src/crypto/CMakeLists.txt:2: crypto links tavrin_extras (no folder of src/; "
        "name it in LIBRARY_FOLDERS of scripts/check_layers.py)"]),
    ("folder that src/LAYERS does not list", {
        "src/extra/extra.cpp": '#include "base/log.h"\n',
    }, ["src/extra/: extra is not listed in src/LAYERS"]),
    ("include of a folder that src/LAYERS does not list", {
        "src/extra/extra.h": "#pragma once\n",
        "src/crypto/rc4.cpp": '#include "extra/extra.h"\n',
    }, ["src/extra/: extra is not listed in src/LAYERS",
        "src/crypto/rc4.cpp:1: crypto includes extra (not in src/LAYERS)"]),
    ("empty folder and folder of other files need no listing", {
        "src/core/.keep": "",
        "src/notes/README.txt": "nothing to build\n",
    }, []),
]


@pytest.mark.parametrize("changes, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_checker_on_scratch_trees(tmp_path, changes, expected):
    result = check(make_tree(tmp_path, changes))
    if expected:
        assert result.returncode == 1, result.stdout + result.stderr
        assert sorted(result.stdout.splitlines()) == sorted(expected)
    else:
        assert result.returncode == 0, result.stdout + result.stderr
        assert len(result.stdout.splitlines()) == 1
        assert result.stdout.startswith("check_layers: ")


# (case, src/LAYERS text or None for no file, what the complaint names)
BAD_LAYERS = [
    ("missing", None, "cannot be read"),
    ("a folder listed twice", "base\npool\nbase\n", "src/LAYERS:3: base is listed twice"),
    ("two names on a line", "base pool\ncrypto\n", "src/LAYERS:1: 'base pool' is not one folder name"),
    ("only comments", "# nothing yet\n", "lists no folder"),
]


@pytest.mark.parametrize("layers, complaint", [c[1:] for c in BAD_LAYERS],
                         ids=[c[0] for c in BAD_LAYERS])
def test_a_bad_layers_file_stops_the_check(tmp_path, layers, complaint):
    result = check(make_tree(tmp_path, {"src/LAYERS": layers}))
    assert result.returncode == 2
    assert complaint in result.stderr


def test_graph_names_each_folder_with_what_it_uses(tmp_path):
    tree = make_tree(tmp_path, {"src/pool/bget.cpp": '#include "crypto/rc4.h"\n'})
    result = check(tree, "--graph")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "config -> crypto",
        "crypto -> (nothing)",
        "pool -> base crypto (!)",
        "base -> (nothing)",
        "(!) against the order of src/LAYERS",
    ]
