"""Writes python/halcyte_core.pyi from the built module and tools/stub_types.py.

    python tools/generate_stubs.py           # write the stub
    python tools/generate_stubs.py --check   # exit 1 if the committed stub is not what it would write

Every name, its order, each class's members and their kinds (method, static method, property),
each parameter list with its defaults, finality and every docstring come from the module: its
text signatures and docstrings are the binding's declarations, so the stub cannot drift from
them. tools/stub_types.py adds what the module cannot say: the types. The generator stops with
a message when the two disagree (a parameter without a type, a type for something the module
does not have), never writing a partial stub.
"""
from __future__ import annotations

import argparse
import importlib
import inspect
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STUB_PATH = ROOT / "python" / "halcyte_core.pyi"
BASETYPE_FLAG = 1 << 10  # Py_TPFLAGS_BASETYPE: the class can be subclassed
LINE_LIMIT = 110


class StubError(Exception):
    pass


def docstring(text: str | None, indent: str) -> str:
    """The docstring as a stub line, continuation lines indented like the body."""
    if not text:
        return ""
    body = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if body.endswith('"'):
        body = body[:-1] + '\\"'
    lines = body.split("\n")
    joined = "\n".join([lines[0]] + [(indent + line) if line else "" for line in lines[1:]])
    return f'{indent}"""{joined}"""\n'


class Writer:
    def __init__(self, module, types: dict) -> None:
        self.module = module
        self.types = dict(types)
        self.used: set[str] = set()

    def type_of(self, key: str):
        if key not in self.types:
            raise StubError(f"tools/stub_types.py has no entry for {key}")
        self.used.add(key)
        return self.types[key]

    def parameters(self, key: str, signature: inspect.Signature, first: str | None) -> tuple[list[str], str]:
        """The annotated parameters of `key` and its return type; `first` is self or cls."""
        entry = self.type_of(key)
        if not isinstance(entry, dict):
            raise StubError(f"tools/stub_types.py gives {key} a property type, but it is callable")
        params = list(signature.parameters.values())
        if first is not None:
            if not params or params[0].name not in ("self", "cls", "$self", "$cls", "type", "$type"):
                params.insert(0, None)
            params = params[1:]
        out: list[str] = [first] if first else []
        names = []
        keyword_only_marked = False
        positional_only = [p for p in params if p.kind is inspect.Parameter.POSITIONAL_ONLY]
        for p in params:
            if p.kind is inspect.Parameter.VAR_POSITIONAL:
                name, shown = "*" + p.name, "*" + p.name
                keyword_only_marked = True
            elif p.kind is inspect.Parameter.VAR_KEYWORD:
                name, shown = "**" + p.name, "**" + p.name
            else:
                name = shown = p.name
                if p.kind is inspect.Parameter.KEYWORD_ONLY and not keyword_only_marked:
                    out.append("*")
                    keyword_only_marked = True
            names.append(name)
            if name not in entry:
                raise StubError(f"tools/stub_types.py has no type for parameter {name!r} of {key}")
            text = f"{shown}: {entry[name]}"
            if p.default is not inspect.Parameter.empty:
                text += f" = {p.default!r}"
            out.append(text)
            if positional_only and p is positional_only[-1]:
                out.append("/")
        extra = set(entry) - set(names) - {"return"}
        if extra:
            raise StubError(f"tools/stub_types.py types parameters {sorted(extra)} that {key} does not take")
        if "return" not in entry:
            raise StubError(f"tools/stub_types.py has no return type for {key}")
        return out, entry["return"]

    def function(self, key: str, name: str, signature: inspect.Signature, doc: str | None,
                 indent: str, first: str | None = None, decorators: tuple[str, ...] = ()) -> str:
        params, result = self.parameters(key, signature, first)
        if name == "__new__":
            result = "Self"  # the constructor's entry types __init__, which returns None
        head = "".join(f"{indent}@{d}\n" for d in decorators)
        one_line = f"{indent}def {name}({', '.join(params)}) -> {result}:"
        if len(one_line) > LINE_LIMIT:
            inner = indent + "    "
            one_line = f"{indent}def {name}(\n" + "".join(f"{inner}{p},\n" for p in params) + f"{indent}) -> {result}:"
        body = docstring(doc, indent + "    ")
        return head + one_line + ("\n" + body if body else " ...\n")

    def prop(self, key: str, name: str, doc: str | None, indent: str) -> str:
        entry = self.type_of(key)
        if isinstance(entry, dict):
            raise StubError(f"tools/stub_types.py gives {key} a signature, but it is a property")
        settable = isinstance(entry, tuple)
        kind = entry[0] if settable else entry
        text = f"{indent}@property\n{indent}def {name}(self) -> {kind}:"
        body = docstring(doc, indent + "    ")
        text += "\n" + body if body else " ...\n"
        if settable:
            text += f"{indent}@{name}.setter\n{indent}def {name}(self, value: {entry[2] if len(entry) > 2 else kind}) -> None: ...\n"
        return text

    def klass(self, name: str, cls: type) -> str:
        options = self.types.get(name, {})
        if name in self.types:
            self.used.add(name)
        decorators = ["final"] if not cls.__flags__ & BASETYPE_FLAG else ["disjoint_base"]
        bases = f"({options['bases']})" if "bases" in options else ""
        out = "".join(f"@{d}\n" for d in decorators) + f"class {name}{bases}:\n"
        out += docstring(cls.__doc__, "    ")
        members = []
        own = vars(cls)
        if getattr(cls, "__text_signature__", None) is not None:
            signature = inspect.signature(cls)
            if "__init__" in own:
                members.append(self.function(f"{name}.__init__", "__init__", signature, None, "    ", "self"))
            else:
                members.append(self.function(f"{name}.__init__", "__new__", signature, None, "    ", "cls"))
        for member, value in own.items():
            if member.startswith("_"):
                continue
            key = f"{name}.{member}"
            kind = type(value).__name__
            if isinstance(value, staticmethod):
                function = getattr(cls, member)
                members.append(self.function(key, member, inspect.signature(function), function.__doc__, "    ",
                                             decorators=("staticmethod",)))
            elif kind == "method_descriptor":
                members.append(self.function(key, member, inspect.signature(value), value.__doc__, "    ", "self"))
            elif kind == "getset_descriptor":
                members.append(self.prop(key, member, value.__doc__, "    "))
            else:
                raise StubError(f"{key} is a {kind}, which the generator does not know how to declare")
        if not members and not cls.__doc__:
            out += "    ...\n"
        return out + "".join(members)

    def write(self, preamble: str) -> str:
        names = list(self.module.__all__)
        parts = [preamble.rstrip("\n") + "\n\n__all__ = [\n" + "".join(f'    "{n}",\n' for n in names) + "]\n"]
        for name in names:
            obj = getattr(self.module, name)
            if isinstance(obj, type):
                parts.append(self.klass(name, obj))
            elif callable(obj):
                parts.append(self.function(name, name, inspect.signature(obj), obj.__doc__, ""))
            else:
                raise StubError(f"module attribute {name} is neither a class nor a function")
        unused = sorted(set(self.types) - self.used)
        if unused:
            raise StubError(f"tools/stub_types.py types names the module does not have: {unused}")
        return "\n".join(parts)


def render() -> str:
    sys.path.insert(0, str(ROOT / "tools"))
    stub_types = importlib.import_module("stub_types")
    module = importlib.import_module("halcyte_core")
    return Writer(module, stub_types.TYPES).write(stub_types.PREAMBLE)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed stub instead of writing")
    args = parser.parse_args()
    try:
        text = render()
    except StubError as error:
        print(f"generate_stubs: {error}", file=sys.stderr)
        return 2
    if args.check:
        if STUB_PATH.read_text(encoding="utf-8") != text:
            print(f"{STUB_PATH} is out of date: run python tools/generate_stubs.py", file=sys.stderr)
            return 1
        return 0
    STUB_PATH.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
