"""The one writer the seed scripts share: each script yields (name, bytes)
pairs, and this writes them into the target's committed corpus, or into the
folder given as the first argument."""
import os
import sys


def write(target, pairs):
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "corpus", target)
    os.makedirs(out, exist_ok=True)
    for name, data in pairs:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
