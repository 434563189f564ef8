"""The stubs an editor reads name every public name, and every public name has a docstring."""

import ast
import inspect
import os

import vorsa


def stub_names(path):
    tree = ast.parse(open(path).read())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.ImportFrom):
            names.update({a.asname: node for a in node.names if a.asname})
    return names


def test_every_public_name_is_in_the_stub_with_its_parameters():
    stubs = stub_names(os.path.join(os.path.dirname(vorsa.__file__), "__init__.pyi"))
    assert set(vorsa.__all__) <= set(stubs), set(vorsa.__all__) - set(stubs)
    for name in vorsa.__all__:
        obj, stub = getattr(vorsa, name), stubs[name]
        if inspect.isfunction(obj):
            assert [a.arg for a in stub.args.args] == list(inspect.signature(obj).parameters), name
        if inspect.isclass(obj) and isinstance(stub, ast.ClassDef):
            public = {n for n, v in vars(obj).items()
                      if not n.startswith("_") and (inspect.isfunction(v) or isinstance(v, property))}
            in_stub = {n.name for n in stub.body if isinstance(n, ast.FunctionDef)} | \
                      {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)}
            assert public <= in_stub, (name, public - in_stub)


def test_every_public_name_has_a_docstring():
    for name in vorsa.__all__:
        obj = getattr(vorsa, name)
        assert inspect.getdoc(obj), name
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("_") and (inspect.isfunction(value) or isinstance(value, property)):
                    assert inspect.getdoc(value), f"{name}.{member}"
