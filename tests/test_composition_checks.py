"""What Material(...) says at construction: refusals with a suggestion, and warnings for keys and
fraction sums that resolve but are likely not what was meant."""
from __future__ import annotations

import copy
import math
import warnings

import pytest

import halcyte_core as hc

KEY_FORMS = 'a composition key is a nuclide ("Fe56"), an element symbol ("Fe") or a chemical formula ("H2O")'


def made(composition, fraction="mass"):
    """The material and the texts of the warnings its construction gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        material = hc.Material(composition, 1.0, fraction)
    assert all(w.category is UserWarning for w in caught)
    return material, [str(w.message) for w in caught]


def other_case(key, meant, kind="element"):
    return (f"composition key '{key}' is read as a chemical formula, not as the {kind} '{meant}'; "
            f"did you mean '{meant}'?")


@pytest.mark.parametrize("key, meant, kind", [
    ("PB", "Pb", "element"), ("CO", "Co", "element"), ("SN", "Sn", "element"), ("CS", "Cs", "element"),
    ("HF", "Hf", "element"), ("CU", "Cu", "element"), ("NI", "Ni", "element"), ("BI", "Bi", "element"),
    ("PB208", "Pb208", "nuclide"), ("CO59", "Co59", "nuclide"),
])
def test_formula_keys_spelling_an_element_in_another_case_warn(key, meant, kind):
    material, said = made({key: 1.0})
    assert said == [other_case(key, meant, kind)]
    # ... and are still read as the formula: "PB" is phosphorus and boron, one atom each
    _, formula_said = made({key[0]: 1.0, key[1:]: 1.0}, "atom")
    assert formula_said == []
    formula = hc.Material({key[0]: 1.0, key[1:]: 1.0}, 1.0, "atom").nuclide_mass_fractions()
    assert material.nuclide_mass_fractions() == pytest.approx(formula, rel=1e-14, abs=0)


@pytest.mark.parametrize("key", [
    "Pb", "Co", "CO2", "NaCl", "H2O", "O2", "N2", "Fe56", "H1", "U235O2", "NO", "PO", "CN", "B4C", "Pb208",
    "SiO2", "Fe2O3", "CaCO3",
])
def test_keys_meaning_what_they_say_give_no_warning(key):
    """No, Po and Cn have no natural composition, so "NO", "PO" and "CN" can only be formulas."""
    assert made({key: 1.0})[1] == []


def test_a_nuclide_name_that_reads_as_a_molecule_warns_and_stays_the_nuclide():
    material, said = made({"H2": 1.0})
    assert said == ["composition key 'H2' is read as the nuclide H2 (a nuclide name is read before a formula), "
                    "not as a molecule of natural H; for natural H write 'H'"]
    assert material.nuclide_mass_fractions() == {"H2": 1.0}
    # "O2" names no nuclide: two oxygen atoms, the same fractions as "O", silently
    oxygen, said = made({"O2": 1.0})
    assert said == [] and oxygen.nuclide_mass_fractions() == hc.Material({"O": 1.0}, 1.0).nuclide_mass_fractions()
    for nuclide in ("H3", "He3", "Li6", "C12"):
        assert made({nuclide: 1.0})[1] == []


@pytest.mark.parametrize("fractions, warned", [
    ({"Fe": 0.5}, "0.5"), ({"Fe": 98.0, "C": 2.0}, "100"), ({"Fe": 0.98}, "0.98"),
    ({"Fe": 0.6, "C": 0.5}, "1.1"),
    ({"Fe": 0.995}, None), ({"Fe": 0.99}, None), ({"Fe": 1.01}, None), ({"Fe": 0.7, "C": 0.3}, None),
])
def test_mass_fractions_far_from_one_warn_and_are_still_renormalised(fractions, warned):
    material, said = made(fractions)
    assert said == ([] if warned is None else [f"mass fractions sum to {warned}, not 1; each is divided by the sum"])
    total = sum(fractions.values())
    expected = hc.Material({k: v / total for k, v in fractions.items()}, 1.0).nuclide_mass_fractions()
    assert material.nuclide_mass_fractions() == pytest.approx(expected, rel=1e-14, abs=0)


def test_atom_fractions_are_counts_and_never_warn_for_their_sum():
    assert made({"H": 2.0, "O": 1.0}, "atom")[1] == []


def test_warnings_follow_the_filters():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="did you mean 'Pb'"):
            hc.Material({"PB": 1.0}, 11.35)
        hc.Material({"Pb": 1.0}, 11.35)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        hc.Material({"PB": 1.0, "H2": 1.0}, 11.35)


def test_copies_of_a_material_are_the_material():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        material = hc.Material({"Fe": 98.0, "C": 2.0}, 7.85)
        twin = copy.deepcopy(material)
    assert twin.composition == material.composition
    assert twin.nuclide_mass_fractions() == material.nuclide_mass_fractions()


@pytest.mark.parametrize("key, message", [
    ("pb", "failed to parse chemical formula: unexpected character 'p' at position 0 in 'pb'; did you mean 'Pb'?"),
    ("FE", "unknown element: E; did you mean 'Fe'?"),
    ("FE56", "unknown element: E; did you mean 'Fe56'?"),
    ("fe56", "failed to parse chemical formula: unexpected character 'f' at position 0 in 'fe56'; "
             "did you mean 'Fe56'?"),
    ("h2o", "failed to parse chemical formula: unexpected character 'h' at position 0 in 'h2o'; did you mean 'H2O'?"),
    (" Pb", "failed to parse chemical formula: unexpected character ' ' at position 0 in ' Pb'; did you mean 'Pb'?"),
    ("concrete", "failed to parse chemical formula: unexpected character 'c' at position 0 in 'concrete'; "
                 "for the built-in material use Material.named('concrete')"),
    ("stainless steel 304", "failed to parse chemical formula: unexpected character 's' at position 0 in "
                            "'stainless steel 304'; for the built-in material use Material.named('stainless_steel_304')"),
    ("Lead", "unknown element: Lead; for the built-in material use Material.named('lead')"),
    ("concret", f"failed to parse chemical formula: unexpected character 'c' at position 0 in 'concret'; {KEY_FORMS}"),
    ("granite", f"failed to parse chemical formula: unexpected character 'g' at position 0 in 'granite'; {KEY_FORMS}"),
    # keys with capitals have their case meant; nothing to suggest
    ("Pu", "unknown element: Pu"),
    ("Xx", "unknown element: Xx"),
    ("D2O", "unknown element: D"),
])
def test_keys_that_do_not_resolve_are_refused_at_construction_with_a_suggestion(key, message):
    with pytest.raises(ValueError) as info:
        hc.Material({"Fe": 0.5, key: 0.5}, 7.0)
    assert str(info.value) == message


def test_the_suggestion_names_the_key_that_failed_first():
    with pytest.raises(ValueError, match=r"^unknown element: E; did you mean 'Fe'\?$"):
        hc.Material({"C": 1.0, "FE": 1.0, "pb": 1.0}, 7.0)


@pytest.mark.parametrize("value, text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_non_finite_thicknesses_and_densities_are_refused_at_construction(value, text):
    with pytest.raises(ValueError, match=rf"^invalid layer thickness: {text} \(must be > 0\)$"):
        hc.Layer(value, hc.Material({"Fe": 1.0}, 7.87))
    with pytest.raises(ValueError, match=rf"^invalid density: {text} g/cm³ \(must be > 0\)$"):
        hc.Material({"Fe": 1.0}, value)
