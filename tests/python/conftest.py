import pathlib
import sys

# tools/zs_wire.py: the independent pure-Python encoder the tests cross-check against.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
