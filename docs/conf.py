"""Sphinx configuration: the guides in Markdown (MyST), the API reference from
the installed package's docstrings, with the native modules' signatures taken
from their stubs."""

import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "zentha-creader"
author = "zentha-creader developers"
copyright = "2026, zentha-creader developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.intersphinx",
    "stub_signatures",
]

source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "_intersphinx", "_ext"]
html_theme = "furo"
html_title = "zentha-creader"
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# Python's inventory is committed, so the build needs no network: objects.inv
# from Debian's python3.14-doc package (/usr/share/doc/python3.14/html/).
intersphinx_mapping = {
    "python": ("https://docs.python.org/3", str(DOCS / "_intersphinx" / "python3.14-objects.inv")),
}

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# pybind11's docstrings open with a signature: autodoc takes it off the text, and
# the stubs' signature replaces it (docs/_ext/stub_signatures.py).
autoclass_content = "both"
autodoc_default_options = {"members": True, "undoc-members": True}

# Stub files the native modules' signatures come from, by module.
stub_signature_files = {
    "_creader": DOCS.parent / "python" / "_creader-stubs" / "__init__.pyi",
    "creader._native": DOCS.parent / "python" / "creader" / "_native.pyi",
}

# The guides' examples run against a pseudo-terminal: `device` is its device
# side's path, as /dev/ttyGS0 would be, and a link on its host side answers
# each frame with its payload in capitals on the next stream id. Files they
# write go to a directory of their own.
doctest_global_setup = """
import os
import tempfile
import tty

import creader
from creader.link import Link

_host_fd, _device_fd = os.openpty()
tty.setraw(_device_fd)
device = os.ttyname(_device_fd)
_host = Link._over_descriptor(_host_fd, "host", 4096, 2.0)
_host.add_listener(lambda frame: _host.send(bytes(frame.payload).upper(), stream_id=frame.stream_id + 1))
_host.start()
_cwd = os.getcwd()
_scratch = tempfile.TemporaryDirectory()
os.chdir(_scratch.name)
"""
doctest_global_cleanup = """
os.chdir(_cwd)
_scratch.cleanup()
_host.stop()
os.close(_host_fd)
os.close(_device_fd)
"""
