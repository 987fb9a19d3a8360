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

# The guides' examples run against pseudo-terminals: `device` is the device
# side's path, as /dev/ttyGS0 would be, and `host` a link on the host side.
doctest_global_setup = """
import os
import tty

import creader
from creader.link import Link

_host_fd, _device_fd = os.openpty()
tty.setraw(_device_fd)
device = os.ttyname(_device_fd)
host = Link._over_descriptor(_host_fd, "host", 4096, 2.0)
host.start()
"""
doctest_global_cleanup = """
host.stop()
os.close(_device_fd)
"""
