"""Signatures of native objects from their stub files.

pybind11's functions carry no signature Python's inspect can read, and the
one in their docstrings names C++ types; the stubs are what mypy checks users'
code against, so the reference shows those. Docstrings still come from the
installed modules. A native object with no stub entry fails the build, so the
reference cannot silently fall behind the stubs.
"""

import ast
import copy
import importlib
import pathlib

from sphinx.application import Sphinx
from sphinx.errors import ExtensionError


def _stub_signatures(module: str, path: pathlib.Path) -> dict[str, tuple[str, str | None]]:
    """Maps module.Qualified.name to (arguments, return annotation) for every def in a stub."""
    tree = ast.parse(path.read_text(), str(path))
    aliases: dict[str, ast.expr] = {
        node.targets[0].id: node.value
        for node in tree.body
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
    }
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module:
            for name in node.names:
                aliases[name.asname or name.name] = ast.parse(f"{node.module}.{name.name}", mode="eval").body

    class Spell(ast.NodeTransformer):
        """Private aliases (_Int) and imported names spelled out in full, typing. left off."""

        def visit_Name(self, node: ast.Name) -> ast.AST:
            if node.id in aliases:
                return self.visit(copy.deepcopy(aliases[node.id]))
            return node

        def visit_Attribute(self, node: ast.Attribute) -> ast.AST:
            if isinstance(node.value, ast.Name) and node.value.id == "typing":
                return ast.Name(node.attr)
            return self.generic_visit(node)

    def spelled(node: ast.expr | None) -> str | None:
        return None if node is None else ast.unparse(Spell().visit(node))

    found: dict[str, tuple[str, str | None]] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                arguments = node.args
                for argument in arguments.posonlyargs + arguments.args + arguments.kwonlyargs:
                    if argument.annotation is not None:
                        argument.annotation = Spell().visit(argument.annotation)
                static = any(ast.unparse(d) == "staticmethod" for d in node.decorator_list)
                if not static:
                    for group in (arguments.posonlyargs, arguments.args):
                        if group and group[0].arg == "self":
                            del group[0]
                            break
                found[prefix + node.name] = (f"({ast.unparse(arguments)})", spelled(node.returns))

    visit(tree.body, f"{module}.")
    return found


def _native_home(name: str) -> str | None:
    """The stub key of a documented name whose object is defined by a native module."""
    parts = name.split(".")
    for split in range(len(parts) - 1, 0, -1):
        try:
            owner = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        top = getattr(owner, parts[split], None)
        home = getattr(top, "__module__", None) or owner.__name__
        if home in ("_creader", "creader._native"):
            return ".".join([home, *parts[split:]])
        return None
    return None


def setup(app: Sphinx) -> dict[str, object]:
    app.add_config_value("stub_signature_files", {}, "env")
    table: dict[str, tuple[str, str | None]] = {}

    def load(app: Sphinx) -> None:
        for module, path in app.config.stub_signature_files.items():
            table.update(_stub_signatures(module, pathlib.Path(path)))

    def signature(app: Sphinx, what: str, name: str, obj: object, options: object,
                  args: str | None, annotation: str | None) -> tuple[str, str | None] | None:
        if what not in ("function", "method", "class"):
            return None
        key = _native_home(name)
        if key is None:
            return None
        if what == "class":
            key += ".__init__"
            if key not in table:
                return None
            arguments, _ = table[key]
            return (arguments, None)
        if key not in table:
            raise ExtensionError(f"{name} is native but its stub has no signature for it ({key})")
        return table[key]

    app.connect("builder-inited", load)
    app.connect("autodoc-process-signature", signature)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
