#!/usr/bin/env bash
# The main job: on a fresh machine, installs what is missing, builds the
# host tree and runs the remote-access demo on loopback (lab service, device
# daemon in front of a small web page, client daemon; the page is fetched
# through the peer session and printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset host >/dev/null
cmake --build --preset host
exec /usr/bin/python3 scripts/demo.py build/host
