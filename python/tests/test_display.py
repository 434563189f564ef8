"""What the results show in a notebook: bounded whatever their size, each output by its role, sweep tables rounded
to a normal page width while the data keep every bit."""

import re

import numpy as np
import pytest

DOLVY = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1}


def labels(declaration):
    """Each output's label: the role the declaration gives it, with its slot."""
    out = []
    for e in declaration.equations:
        out += [f"equation {e.index} {c.role.replace('_', ' ')} (slot {c.slot})" for c in e.methods]
        out += [f"equation {e.index} {c.role.replace('_', ' ')} (param slot {c.slot})" for c in e.param_methods]
    return out + [f"group {c.role.replace('_', ' ')} (slot {c.slot})" for c in declaration.group_slots]


@pytest.mark.parametrize("how", ["module", "bound"])
def test_an_evaluation_at_200000_points_shows_a_summary_of_a_few_kb(loaded, how):
    m = loaded["dolvy_module"]
    h, q = np.meshgrid(np.linspace(0, 2, 500), np.linspace(0, 0.1, 400))
    e = m.eval(DOLVY, {4: h, 6: q}) if how == "module" else m.bind(DOLVY).eval({4: h, 6: q})
    for text in (repr(e), e._repr_html_()):
        assert len(text.encode()) < 8192, len(text)
        assert "200000 points" in text and "(400, 500)" in text
        assert "equation 0 residual (slot 3)" in text and "..." in text


def test_a_small_evaluation_shows_every_output_by_role_and_every_value_in_full(loaded):
    m = loaded["dolvy_module"]
    one = m.eval(DOLVY, {4: 1, 6: 3})
    three = m.eval(DOLVY, {4: np.array([1.0, 1.5, 2.0]), 6: 3})
    for e in (one, three):
        for text in (repr(e), e._repr_html_()):
            assert all(label in text for label in labels(m.declaration)), text
            assert not re.search(r"equation \d+ slot", text) and "..." not in text
            residuals = np.atleast_1d(e.equations[0].methods[3])
            assert all(repr(float(r)) in text for r in residuals), text


def float_bits(result):
    return {c: v.view(np.uint64).copy() if v.dtype == np.float64 else v.copy() for c, v in result.columns.items()}


def test_a_sweep_table_with_failures_fits_a_page_rounded_and_the_data_keep_every_bit(vorsa, loaded):
    m = loaded["dolvy_module"]
    r = vorsa.sweep(m, {"g": 9.81}, {"Sodtok": [0.0, 0.01, 0.013], "Sdolvy": [1.0, 2.0, 3.0]}, 2, 100,
                    errors="record", threads=2)
    before = float_bits(r)
    text, page = str(r), r._repr_html_()
    lines = text.splitlines()
    assert max(len(line) for line in lines) <= 120, text
    assert all(c in text for c in r.columns) and "Input must be non zero" in text, text
    assert sum("assertion" in line for line in lines) == 3
    # Rounded for display: no cell carries a double's 17 digits, and the whole value is where the pointer rests.
    end = float(r["end_time"][3])
    assert len(repr(end)) > 12 and f">{repr(end)}<" not in page and f"title='{repr(end)}'" in page
    assert page.index("error_message") < page.index("end_time")
    after = float_bits(r)
    assert before.keys() == after.keys() and all(np.array_equal(before[c], after[c]) for c in before)


def test_a_long_sweep_table_shows_its_first_and_last_rows(vorsa, loaded):
    r = vorsa.sweep(loaded["dolvy_module"], {"g": 9.81, "Sdolvy": 1}, {"Sodtok": np.linspace(0.01, 0.02, 40)}, 2,
                    10, threads=2)
    lines = str(r).splitlines()
    assert lines[0] == repr(r) and lines[2].split()[:2] == ["point", "Sodtok"]
    assert [line.split()[0] for line in lines[3:14]] == ["0", "1", "2", "3", "4", "…", "35", "36", "37", "38", "39"]
    assert len(r._repr_html_()) < 8192
