"""Runs the package's tests with pytest, against the sources in src/:
`python3 python/tests/run_pytest.py [pytest arguments]`. Exits 77 (a skip
for ctest) with the reason when pytest is not installed."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")

try:
    import pytest
except ImportError:
    print("SKIP: pytest is not installed for %s (Debian: python3-pytest)" % sys.executable)
    sys.exit(77)

os.environ["PYTHONPATH"] = os.pathsep.join(
    [SRC] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
sys.path.insert(0, SRC)
sys.exit(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", "--rootdir", HERE]
                     + (sys.argv[1:] or [HERE])))
