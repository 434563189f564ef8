"""Module.declaration against vorsa inspect --json."""

import json
import os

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
