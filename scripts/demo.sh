#!/usr/bin/env bash
# The main job: on a fresh machine, installs only what the demo needs
# (scripts/bootstrap.sh --demo: the build tools, the lab's libraries,
# python3), builds the daemon and the lab in a tree of their own without
# the tests, and runs the remote-access demo on loopback (lab service,
# device daemon in front of a small web page, client daemon; the page is
# fetched through the peer session and printed). scripts/test.sh installs
# the rest and builds the test trees.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo --target tavrinOstrad tavrin-lab
exec /usr/bin/python3 scripts/demo.py build/demo
