"""The package's documentation as pydoc shows it: every module of ``zorline`` renders as text and
as HTML without an error or a warning, and every module and every public class, function, method
and property defined in it has a docstring. The modules are found by walking the package, so a new
one is checked without being named here."""
from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
import pkgutil
import pydoc
import warnings
from dataclasses import is_dataclass
from types import ModuleType
from typing import Iterator, List, Tuple

import pytest

import zorline

# The package's optional dependencies (the Debian package recommends or suggests them): a module
# that needs a missing one is skipped, any other import error fails.
OPTIONAL = {"tango": "python3-tango", "PIL": "python3-pil", "matplotlib": "python3-matplotlib"}


def module_names() -> List[str]:
    """Every module of the package, the package itself first."""
    found = pkgutil.walk_packages(zorline.__path__, zorline.__name__ + ".")
    return [zorline.__name__] + sorted(info.name for info in found)


def is_program(name: str) -> bool:
    """``__main__`` runs the command line when imported: it is read, not imported."""
    return name.rpartition(".")[2] == "__main__"


def load(name: str) -> ModuleType:
    """Imports the module, or skips the test when an optional dependency is missing."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as error:
        missing = (error.name or "").partition(".")[0]
        if missing in OPTIONAL:
            pytest.skip(f"{name} needs {missing} (Debian's {OPTIONAL[missing]}), not installed")
        raise


def public_objects(module: ModuleType) -> Iterator[Tuple[str, object]]:
    """The module's public classes and functions with their public methods and properties, each
    defined in this module (not imported into it, nor inherited from another package)."""
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isfunction(obj):
            yield name, obj
        elif inspect.isclass(obj):
            yield name, obj
            for member_name, member in sorted(vars(obj).items()):
                if member_name.startswith("_"):
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if isinstance(member, property):
                    function = member.fget
                elif inspect.isfunction(member):
                    function = member
                else:
                    continue
                if getattr(function, "__module__", None) == module.__name__:
                    yield f"{name}.{member_name}", member


@pytest.mark.parametrize("name", module_names())
def test_module_renders_with_docstrings(name: str) -> None:
    if is_program(name):
        spec = importlib.util.find_spec(name)
        assert spec is not None and spec.origin is not None
        with open(spec.origin, encoding="utf-8") as source:
            assert ast.get_docstring(ast.parse(source.read())), f"{name} has no docstring"
        return
    module = load(name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        text = pydoc.render_doc(module, renderer=pydoc.plaintext)
        page = pydoc.html.page(pydoc.describe(module), pydoc.html.document(module, name))
    assert name in text and name in page
    assert inspect.getdoc(module), f"{name} has no docstring"
    # Its own docstring: neither one inherited nor the one dataclass writes from the fields.
    missing = [what for what, obj in public_objects(module)
               if not (obj.__doc__ or "").strip() or (is_dataclass(obj) and obj.__doc__.startswith(what + "("))]
    assert not missing, f"{name}: without a docstring: {', '.join(missing)}"
