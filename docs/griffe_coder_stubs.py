"""Griffe extension for the API reference: the compiled module `coder` is read
by inspection (its docstrings are the module's own), and the signatures and
types of its stub package `coder-stubs` (what a type checker sees) are put on
what was inspected."""

from __future__ import annotations

from typing import Any

import griffe


def take_types(runtime: griffe.Object, stubs: griffe.Object) -> None:
    """The stub's signatures and annotations on the inspected objects; members
    only the stub declares (instance fields) are added as the stub has them."""
    for name, stub in stubs.members.items():
        if stub.is_alias:
            continue
        member = runtime.members.get(name)
        if member is None or member.is_alias or member.kind is not stub.kind:
            if member is None:
                runtime.set_member(name, stub)
            continue
        if stub.is_class:
            take_types(member, stub)
        elif stub.is_function:
            defaults = {parameter.name: parameter.default for parameter in member.parameters}
            for parameter in stub.parameters:  # the stub writes `...` for a default
                if parameter.default == "..." and defaults.get(parameter.name) is not None:
                    parameter.default = defaults[parameter.name]
            member.parameters = stub.parameters
            member.returns = stub.returns
        elif stub.is_attribute:
            member.annotation = stub.annotation


class CoderStubs(griffe.Extension):
    def on_package(self, *, pkg: griffe.Module, loader: griffe.GriffeLoader, **kwargs: Any) -> None:
        if pkg.name != "coder" or pkg.analysis != "dynamic":
            return
        path = loader.finder.find_package("coder-stubs").path  # its __init__.pyi
        stubs = griffe.visit("coder", filepath=path, code=path.read_text(encoding="utf-8"),
                             docstring_parser=loader.docstring_parser)
        take_types(pkg, stubs)
