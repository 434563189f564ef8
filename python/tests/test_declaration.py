"""Module.declaration against vorsa inspect --json."""

import json
import os
import struct

import pytest

from conftest import GOLDEN_DIR, MODULES, module_path, vorsa_json


@pytest.mark.parametrize("name", MODULES)
def test_declaration_is_inspect_json(loaded, name):
    d = loaded[name].declaration
    cli = vorsa_json("inspect", module_path(name), "--json")
    assert d.to_dict() == cli
    with open(os.path.join(GOLDEN_DIR, f"{name}.inspect.json")) as f:
        assert d.to_dict() == json.load(f)


@pytest.mark.parametrize("name", MODULES)
def test_typed_fields_follow_the_description(loaded, name):
    d = loaded[name].declaration
    j = d.to_dict()
    assert d.qualified_name == j["qualified_name"]
    assert d.variable_count == j["variable_count"] == loaded[name].variable_count
    assert list(d.parameters) == j["parameters"] == loaded[name].parameter_names
    assert [e.linearity for e in d.equations] == [e["linearity"] for e in j["equations"]]
    for e, je in zip(d.equations, j["equations"]):
        assert e.range.text == je["range"]["text"]
        assert [(m.slot, m.role, list(m.depends_on)) for m in e.methods] == \
               [(m["slot"], m["role"], m["depends_on"]) for m in je["methods"]]
        for m, jm in zip(e.param_methods, je["param_methods"]):
            if m.role == "row":
                assert m.length == jm["length"]
                assert m.nonzero == {z["variable"]: float(z["value"]) for z in jm["nonzero"]}
    assert [(g.slot, g.role, g.size) for g in d.group_slots] == \
           [(g["slot"], g["role"], g["size"]) for g in j["group_slots"]]
    assert [(a.message, a.identifier, a.range.text) for a in d.assertions] == \
           [(a["message"], a["identifier"], a["range"]["text"]) for a in j["assertions"]]


def test_repr_reads_like_inspect(loaded):
    text = repr(loaded["dolvy_module"].declaration)
    assert "Vorsa.dolvy" in text
    assert "<slot 11 index_list, indices=(4, 6)>" in text
    assert "nonzero={5: -1.0, 6: 1.0}" in text
    assert "Input must be non zero" in text
    assert repr(loaded["dolvy_module"]).startswith("<vorsa.Module Vorsa.dolvy from ")


def test_to_dict_is_a_copy(loaded):
    d = loaded["dolvy_module"].declaration
    d.to_dict()["equations"].clear()
    assert d.to_dict()["equations"]


def _from_inspect(vorsa, j, unread):
    """The Declaration that inspect --json's form j describes, read field by field here, apart from the package."""
    def number(v):
        return float(v)  # a JSON number, or "nan", "inf", "-inf"

    def rng(r):
        return None if r is None else vorsa.SourceRange(**r)

    def callback(c):
        return vorsa.Callback(
            slot=c["slot"], role=c["role"], bytes=c["bytes"], depends_on=tuple(c["depends_on"]),
            indices=tuple(c["indices"]) if "indices" in c else None, value=c.get("value"), count=c.get("count"),
            length=c.get("length"),
            nonzero={z["variable"]: number(z["value"]) for z in c["nonzero"]} if "nonzero" in c else None,
            size=c.get("size"))

    return vorsa.Declaration(
        qualified_name=j["qualified_name"], variable_count=j["variable_count"], parameters=tuple(j["parameters"]),
        equations=tuple(vorsa.Equation(e["index"], rng(e["range"]), e["linearity"], e["switched_linear"],
                                       tuple(map(callback, e["methods"])), tuple(map(callback, e["param_methods"])))
                        for e in j["equations"]),
        group_slots=tuple(map(callback, j["group_slots"])),
        assertions=tuple(vorsa.Assertion(rng(a["range"]), a["message"], a["identifier"]) for a in j["assertions"]),
        zero_crossings=vorsa.ZeroCrossings(j["zero_crossings"]["declared"],
                                           tuple((z["present"], z["count"]) for z in j["zero_crossings"]["lists"])),
        variable_roles=tuple(vorsa.VariableRole(**r) for r in j["variable_roles"]),
        setup=j["setup"], cleanup=j["cleanup"], unread_parameters=unread, _form=lambda: j)


@pytest.mark.parametrize("name", MODULES)
def test_declaration_equals_what_inspect_says(vorsa, loaded, name):
    d = loaded[name].declaration
    expected = _from_inspect(vorsa, vorsa_json("inspect", module_path(name), "--json"), d.unread_parameters)
    assert d == expected
    # Each field has the type the class gives it, and every double its bits.
    def bits(x):
        return struct.pack("<d", x)

    for got, want in zip(d.equations, expected.equations):
        for a, b in zip(got.methods + got.param_methods, want.methods + want.param_methods):
            assert type(a.depends_on) is tuple and (a.indices is None or type(a.indices) is tuple)
            if a.nonzero is not None:
                assert {k: bits(v) for k, v in a.nonzero.items()} == {k: bits(v) for k, v in b.nonzero.items()}
                assert all(type(k) is int and type(v) is float for k, v in a.nonzero.items())
    assert type(d.parameters) is tuple and type(d.zero_crossings.lists) is tuple
