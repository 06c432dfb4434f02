"""Composition keys, nuclide mass fractions and the mixing of materials."""
from __future__ import annotations

import math

import pytest

import halcyte_core as hc
from table_files import read_nuclide_tables

# The keys and fraction sums Material warns of are its own tests' subject (test_composition_checks.py);
# here they are inputs.
pytestmark = pytest.mark.filterwarnings("ignore:mass fractions sum:UserWarning",
                                        "ignore:composition key:UserWarning")

MASSES, COMPOSITIONS = read_nuclide_tables()
COMPOSITION_ERROR = "invalid composition: fractions must be > 0"


def fractions(composition, fraction="mass", density=1.0):
    return hc.Material(composition, density, fraction).nuclide_mass_fractions()


def element_weights(symbol, count=1.0):
    """Nuclide -> mass in one unit of the element (abundance times atomic mass)."""
    return {n: count * a * MASSES[n] for n, a in COMPOSITIONS[symbol]}


def normalised(weights):
    total = sum(weights.values())
    return {k: v / total for k, v in weights.items()}


def formula_fractions(*groups):
    """Mass fractions of a formula given as (symbol, count) groups, merged per nuclide."""
    merged = {}
    for symbol, count in groups:
        for nuclide, w in element_weights(symbol, count).items():
            merged[nuclide] = merged.get(nuclide, 0.0) + w
    return normalised(merged)


def assert_fractions(got, expected, rel=1e-12):
    assert sorted(got) == sorted(expected)
    for nuclide, value in expected.items():
        assert got[nuclide] == pytest.approx(value, rel=rel, abs=1e-300), nuclide


def test_the_data_the_expansion_relies_on():
    assert MASSES["Fe56"] == 55.934936
    assert COMPOSITIONS["Fe"] == [("Fe54", 0.05845), ("Fe56", 0.91754), ("Fe57", 0.02119), ("Fe58", 0.00282)]


# ---- expansion of one key ----

@pytest.mark.parametrize("key, expected", [
    ("Fe56", {"Fe56": 1.0}),
    ("H2", {"H2": 1.0}),                      # a nuclide name, not two hydrogen atoms
    ("C12", {"C12": 1.0}),
    ("Pu239", {"Pu239": 1.0}),
    ("Fe", formula_fractions(("Fe", 1))),
    ("U", formula_fractions(("U", 1))),
    ("Co", formula_fractions(("Co", 1))),
    ("CO", formula_fractions(("C", 1), ("O", 1))),
    ("O2", formula_fractions(("O", 1))),
    ("N2", formula_fractions(("N", 1))),
    ("H2O", formula_fractions(("H", 2), ("O", 1))),
    ("C2H5OH", formula_fractions(("C", 2), ("H", 6), ("O", 1))),
    ("U235O2", formula_fractions(("U", 235), ("O", 2))),
    ("Fe55", formula_fractions(("Fe", 55))),    # no such nuclide: 55 atoms of iron
    ("H2.5", formula_fractions(("H", 1))),
    ("H.5O", formula_fractions(("H", 0.5), ("O", 1))),
    ("H2.O", formula_fractions(("H", 2), ("O", 1))),
    ("H2.50O007", formula_fractions(("H", 2.5), ("O", 7))),
    ("H0O", formula_fractions(("H", 0), ("O", 1))),
    ("H" + "1" * 30 + "O", formula_fractions(("H", float("1" * 30)), ("O", 1))),
])
def test_key_expansion(key, expected):
    got = fractions({key: 1.0})
    assert_fractions(got, expected)
    assert sum(got.values()) == pytest.approx(1.0, rel=1e-14, abs=0)


def test_zero_count_keeps_its_nuclides_with_no_mass():
    got = fractions({"H0O": 1.0})
    assert got["H1"] == 0.0 and got["H2"] == 0.0


@pytest.mark.parametrize("key, message", [
    ("", "failed to parse chemical formula: empty formula: ''"),
    ("H1.2.3", "failed to parse chemical formula: invalid number '1.2.3' in 'H1.2.3'"),
    ("O.", "failed to parse chemical formula: invalid number '.' in 'O.'"),
    ("H2O..", "failed to parse chemical formula: invalid number '..' in 'H2O..'"),
    ("Ca(OH)2", "failed to parse chemical formula: unexpected character '(' at position 2 in 'Ca(OH)2'"),
    ("h2o", "failed to parse chemical formula: unexpected character 'h' at position 0 in 'h2o'; did you mean 'H2O'?"),
    ("H2O ", "failed to parse chemical formula: unexpected character ' ' at position 3 in 'H2O '; did you mean 'H2O'?"),
    ("Fe56 ", "failed to parse chemical formula: unexpected character ' ' at position 4 in 'Fe56 '; "
              "did you mean 'Fe56'?"),
    ("H₂O", "failed to parse chemical formula: unexpected character '₂' at position 1 in 'H₂O'"),
    ("ÅlH2O", "failed to parse chemical formula: unexpected character 'Å' at position 0 in 'ÅlH2O'"),
    ("H😀O", "failed to parse chemical formula: unexpected character '😀' at position 1 in 'H😀O'"),
    ("Hé", "failed to parse chemical formula: unexpected character 'é' at position 1 in 'Hé'"),
    ("Fe\0", "failed to parse chemical formula: unexpected character '\0' at position 2 in 'Fe\0'"),
    ("Ag110_m1", "failed to parse chemical formula: unexpected character '_' at position 5 in 'Ag110_m1'"),
    ("2H", "failed to parse chemical formula: unexpected character '2' at position 0 in '2H'"),
    ("Tc(", "failed to parse chemical formula: unexpected character '(' at position 2 in 'Tc('"),
    ("H" + "9" * 400, f"failed to parse chemical formula: invalid number '{'9' * 400}' in 'H{'9' * 400}'"),
    ("D2O", "unknown element: D"),
    ("HXx2", "unknown element: Xx"),
    ("Xx(", "unknown element: Xx"),
    ("TcO2", "unknown element: Tc"),
    ("Tc", "unknown element: Tc"),
    ("Pm", "unknown element: Pm"),
    ("Po", "unknown element: Po"),
    ("Pu", "unknown element: Pu"),
    ("Og", "unknown element: Og"),
    ("Xx", "unknown element: Xx"),
    ("FE", "unknown element: E; did you mean 'Fe'?"),  # F, then a symbol E
    ("H0", COMPOSITION_ERROR),
    ("H0O0.0", COMPOSITION_ERROR),
])
def test_key_errors(key, message):
    with pytest.raises(ValueError) as info:
        hc.Material({key: 1.0}, 1.0)  # every key is resolved at construction
    assert str(info.value) == message


def test_first_failing_entry_decides():
    with pytest.raises(ValueError, match="^unknown element: Xx$"):
        fractions({"Fe": 1.0, "Xx": 1.0, "h2o": 1.0})
    with pytest.raises(ValueError, match="^failed to parse chemical formula: unexpected character 'h'"):
        fractions({"Fe": 1.0, "h2o": 1.0, "Xx": 1.0})


# ---- mass and atom fractions ----

def test_iron_resolves_to_abundance_times_mass():
    got = fractions({"Fe": 1.0})
    assert_fractions(got, normalised(element_weights("Fe")))
    assert sum(got.values()) == pytest.approx(1.0, rel=1e-15, abs=0)


def test_entries_share_their_own_mass_fraction():
    got = fractions({"Fe56": 1.0, "Fe": 1.0})
    natural = normalised(element_weights("Fe"))
    expected = {n: 0.5 * w for n, w in natural.items()}
    expected["Fe56"] += 0.5
    assert_fractions(got, expected)
    steel = fractions({"Fe": 0.98, "C": 0.02})
    assert_fractions(steel, {**{n: 0.98 * w for n, w in natural.items()},
                             **{n: 0.02 * w for n, w in normalised(element_weights("C")).items()}})


def test_fractions_need_not_sum_to_one():
    assert_fractions(fractions({"Fe": 9.8, "C": 0.2}), fractions({"Fe": 0.98, "C": 0.02}), rel=1e-14)


@pytest.mark.parametrize("atom, mass", [
    ({"H": 2.0, "O": 1.0}, {"H2O": 1.0}),
    ({"H2O": 1.0}, {"H2O": 1.0}),
    ({"H2O": 1.0, "CO2": 1.0}, {"H2CO3": 1.0}),
    ({"Fe56": 3.0, "Fe54": 1.0}, {"Fe56": 3 * MASSES["Fe56"], "Fe54": MASSES["Fe54"]}),
    ({"U235": 0.2, "U238": 0.8, "O": 4.0}, {"U235": 0.2 * MASSES["U235"], "U238": 0.8 * MASSES["U238"],
                                           "O": 4.0 * sum(element_weights("O").values())}),
])
def test_atom_fractions_count_units(atom, mass):
    assert_fractions(fractions(atom, "atom"), fractions(mass, "mass"))


@pytest.mark.parametrize("mode", ["Mass", "volume", "ATOM", "", "mass "])
def test_unknown_modes_are_refused_at_construction(mode):
    with pytest.raises(ValueError) as info:
        hc.Material({"Fe": 1.0}, 7.87, mode)
    assert str(info.value) == f'invalid fraction mode "{mode}" (expected "mass" or "atom")'


# ---- construction ----

@pytest.mark.parametrize("composition, density, message", [
    ({"Fe": 2.0, "C": 0.0}, 1.0, COMPOSITION_ERROR),
    ({"Fe": -1.0}, 1.0, COMPOSITION_ERROR),
    ({}, 1.0, COMPOSITION_ERROR),
    ({"Fe": math.nan}, 1.0, COMPOSITION_ERROR),
    ({"Fe": math.inf}, 1.0, COMPOSITION_ERROR),
    ({"Fe": 1.0}, 0, "invalid density: 0 g/cm³ (must be > 0)"),
    ({"Fe": 1.0}, -2.5, "invalid density: -2.5 g/cm³ (must be > 0)"),
    ({"Fe": 1.0}, math.nan, "invalid density: NaN g/cm³ (must be > 0)"),
    ({"Fe": 1.0}, math.inf, "invalid density: inf g/cm³ (must be > 0)"),
    ({"Fe": 0.0}, 0.0, "invalid density: 0 g/cm³ (must be > 0)"),  # the density is checked first
])
def test_construction_refusals(composition, density, message):
    with pytest.raises(ValueError) as info:
        hc.Material(composition, density)
    assert str(info.value) == message


def test_properties_and_repr():
    material = hc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
    assert repr(material) == 'Material(composition=[("Fe", 0.98), ("C", 0.02)], density=7.85, fraction=\'mass\')'
    assert material.density == 7.85 and material.fraction == "mass"
    first = material.composition
    assert first == {"Fe": 0.98, "C": 0.02} and type(first) is dict
    first["Fe"] = 5.0
    assert material.composition == {"Fe": 0.98, "C": 0.02} and material.composition is not material.composition
    got = material.nuclide_mass_fractions()
    got.clear()
    assert material.nuclide_mass_fractions()
    for name in ("density", "composition", "fraction"):
        with pytest.raises(AttributeError):
            setattr(material, name, 1)


def test_composition_keeps_the_dict_order_and_accepts_subclasses():
    class Ordered(dict):
        pass

    material = hc.Material(Ordered([("C", 1), ("Fe", 2)]), 8, fraction="atom")
    assert repr(material) == "Material(composition=[(\"C\", 1.0), (\"Fe\", 2.0)], density=8, fraction='atom')"


@pytest.mark.parametrize("args, arg", [
    (([("Fe", 1.0)], 1.0), "composition"),
    (({1: 1.0}, 1.0), "composition"),
    (({"Fe": "1"}, 1.0), "composition"),
    (({"Fe": None}, 1.0), "composition"),
    (({"Fe": 1.0}, "7.8"), "density"),
    (({"Fe": 1.0}, 7.8, None), "fraction"),
    (({"Fe": 1.0}, 7.8, b"mass"), "fraction"),
])
def test_construction_type_errors(args, arg):
    with pytest.raises(TypeError, match=arg):
        hc.Material(*args)


# ---- mixing ----

WATER = hc.Material({"H2O": 1.0}, 1.0)
HEAVY = hc.Material({"Pb": 1.0}, 10.0)


def combined(wa, fa, wb, fb):
    out = {}
    for w, f in ((wa, fa), (wb, fb)):
        for n, v in f.items():
            out[n] = out.get(n, 0.0) + w * v
    return out


@pytest.mark.parametrize("wa, wb", [(0.5, 0.5), (1, 1), (3.0, 1.0), (1e-3, 2.0)])
def test_mass_mix(wa, wb):
    mix = hc.Material.mass_mix(WATER, wa, HEAVY, wb)
    a, b = wa / (wa + wb), wb / (wa + wb)
    assert mix.density == pytest.approx(1 / (a / 1.0 + b / 10.0), rel=1e-15, abs=0)
    expected = combined(a, WATER.nuclide_mass_fractions(), b, HEAVY.nuclide_mass_fractions())
    assert_fractions(mix.composition, expected)
    assert_fractions(mix.nuclide_mass_fractions(), expected)
    assert mix.fraction == "mass"


def test_mass_mix_of_equal_weights_has_the_harmonic_density():
    assert hc.Material.mass_mix(WATER, 0.5, HEAVY, 0.5).density == pytest.approx(1 / 0.55, rel=1e-15, abs=0)


@pytest.mark.parametrize("va, vb", [(1, 3), (0.25, 0.75), (2.0, 2.0)])
def test_volume_mix(va, vb):
    mix = hc.Material.volume_mix(WATER, va, HEAVY, vb)
    ma, mb = va / (va + vb) * 1.0, vb / (va + vb) * 10.0
    assert mix.density == pytest.approx(ma + mb, rel=1e-15, abs=0)
    expected = combined(ma / (ma + mb), WATER.nuclide_mass_fractions(), mb / (ma + mb),
                        HEAVY.nuclide_mass_fractions())
    assert_fractions(mix.nuclide_mass_fractions(), expected)


def test_volume_mix_one_to_three():
    mix = hc.Material.volume_mix(WATER, 1, HEAVY, 3)
    assert mix.density == pytest.approx(7.75, rel=1e-15, abs=0)
    got = mix.nuclide_mass_fractions()
    assert sum(v for n, v in got.items() if n[0] in "HO") == pytest.approx(0.25 / 7.75, rel=1e-13, abs=0)


def test_mix_repr_names_nuclides_only():
    mix = hc.Material.mass_mix(WATER, 1.0, hc.Material({"Fe": 1.0}, 7.87), 1.0)
    text = repr(mix)
    assert text.endswith("fraction='mass')")
    keys = set(mix.composition)
    assert keys == set(WATER.nuclide_mass_fractions()) | {"Fe54", "Fe56", "Fe57", "Fe58"}
    assert sum(mix.composition.values()) == pytest.approx(1.0, rel=1e-15, abs=0)


def test_mixing_a_mixture_and_atom_mode_inputs():
    atom_water = hc.Material({"H": 2, "O": 1}, 1.0, "atom")
    mix = hc.Material.volume_mix(atom_water, 1, HEAVY, 1)
    twice = hc.Material.volume_mix(mix, 1, mix, 1)
    assert twice.density == pytest.approx(mix.density, rel=1e-15, abs=0)
    assert_fractions(twice.nuclide_mass_fractions(), mix.nuclide_mass_fractions())


@pytest.mark.parametrize("wa, wb", [(0, 0), (-1, 2), (2, -1), (-0.5, 0.5), (math.nan, 1), (1, math.inf),
                                    (math.inf, math.inf), (1e308, 1e308)])
@pytest.mark.parametrize("how", ["mass_mix", "volume_mix"])
def test_mix_weight_refusals(how, wa, wb):
    with pytest.raises(ValueError) as info:
        getattr(hc.Material, how)(WATER, wa, HEAVY, wb)
    assert str(info.value) == COMPOSITION_ERROR


@pytest.mark.parametrize("how", ["mass_mix", "volume_mix"])
def test_a_zero_weight_leaves_that_material_out(how):
    mix = getattr(hc.Material, how)(WATER, 0, HEAVY, 3)
    assert set(mix.composition) == {"Pb204", "Pb206", "Pb207", "Pb208"}
    assert mix.density == pytest.approx(10.0, rel=1e-15, abs=0)
    assert_fractions(mix.nuclide_mass_fractions(), HEAVY.nuclide_mass_fractions())
    other = getattr(hc.Material, how)(WATER, 2, HEAVY, 0)
    assert set(other.composition) == set(WATER.nuclide_mass_fractions())
    assert other.density == pytest.approx(1.0, rel=1e-15, abs=0)


@pytest.mark.parametrize("args, arg", [
    ((WATER, 1, {"Pb": 1.0}, 1), "mat_b"),
    (("water", 1, HEAVY, 1), "mat_a"),
    ((WATER, "1", HEAVY, 1), "frac_a"),
    ((WATER, 1, HEAVY, None), "frac_b"),
])
@pytest.mark.parametrize("how", ["mass_mix", "volume_mix"])
def test_mix_type_errors(how, args, arg):
    with pytest.raises(TypeError, match=arg):
        getattr(hc.Material, how)(*args)


def test_mix_by_keyword():
    mix = hc.Material.mass_mix(frac_b=1, mat_b=HEAVY, frac_a=1, mat_a=WATER)
    assert mix.density == pytest.approx(1 / 0.55, rel=1e-15, abs=0)


# ---- element and nuclide names ----

SYMBOLS = ("H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se Br Kr "
           "Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb "
           "Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf "
           "Db Sg Bh Hs Mt Ds Rg Cn Nh Fl Mc Lv Ts Og").split()
NATURAL = dict(
    (part.split()[0], [f"{part.split()[0]}{a}" for a in part.split(maxsplit=1)[1].split(", ")])
    for part in (
        "H 1, 2; He 3, 4; Li 6, 7; Be 9; B 10, 11; C 12, 13; N 14, 15; O 16, 17, 18; F 19; Ne 20, 21, 22; "
        "Na 23; Mg 24, 25, 26; Al 27; Si 28, 29, 30; P 31; S 32, 33, 34, 36; Cl 35, 37; Ar 36, 38, 40; "
        "K 39, 40, 41; Ca 40, 42, 43, 44, 46, 48; Sc 45; Ti 46, 47, 48, 49, 50; V 50, 51; Cr 50, 52, 53, 54; "
        "Mn 55; Fe 54, 56, 57, 58; Co 59; Ni 58, 60, 61, 62, 64; Cu 63, 65; Zn 64, 66, 67, 68, 70; Ga 69, 71; "
        "Ge 70, 72, 73, 74, 76; As 75; Se 74, 76, 77, 78, 80, 82; Br 79, 81; Kr 78, 80, 82, 83, 84, 86; "
        "Rb 85, 87; Sr 84, 86, 87, 88; Y 89; Zr 90, 91, 92, 94, 96; Nb 93; Mo 92, 94, 95, 96, 97, 98, 100; "
        "Ru 96, 98, 99, 100, 101, 102, 104; Rh 103; Pd 102, 104, 105, 106, 108, 110; Ag 107, 109; "
        "Cd 106, 108, 110, 111, 112, 113, 114, 116; In 113, 115; Sn 112, 114, 115, 116, 117, 118, 119, 120, 122, "
        "124; Sb 121, 123; Te 120, 122, 123, 124, 125, 126, 128, 130; I 127; Xe 124, 126, 128, 129, 130, 131, "
        "132, 134, 136; Cs 133; Ba 130, 132, 134, 135, 136, 137, 138; La 138, 139; Ce 136, 138, 140, 142; "
        "Pr 141; Nd 142, 143, 144, 145, 146, 148, 150; Sm 144, 147, 148, 149, 150, 152, 154; Eu 151, 153; "
        "Gd 152, 154, 155, 156, 157, 158, 160; Tb 159; Dy 156, 158, 160, 161, 162, 163, 164; Ho 165; "
        "Er 162, 164, 166, 167, 168, 170; Tm 169; Yb 168, 170, 171, 172, 173, 174, 176; Lu 175, 176; "
        "Hf 174, 176, 177, 178, 179, 180; Ta 180, 181; W 180, 182, 183, 184, 186; Re 185, 187; "
        "Os 184, 186, 187, 188, 189, 190, 192; Ir 191, 193; Pt 190, 192, 194, 195, 196, 198; Au 197; "
        "Hg 196, 198, 199, 200, 201, 202, 204; Tl 203, 205; Pb 204, 206, 207, 208; Bi 209; Th 232; U 234, 235, 238"
    ).split("; "))
OTHER_NUCLIDES = ["H3", "Tc99", "Pm147", "Th230", "Pa231", "Pa233", "U233", "U236", "Np237", "Pu238", "Pu239",
                  "Pu240", "Pu241", "Pu242", "Am241", "Am243", "Cm244", "Cm245", "Cm246"]
NUCLIDES = [n for names in NATURAL.values() for n in names] + OTHER_NUCLIDES


def test_name_tables_have_their_sizes():
    assert len(SYMBOLS) == 118 and len(NATURAL) == 83 and len(NUCLIDES) == 306


@pytest.mark.parametrize("symbol", SYMBOLS)
def test_every_element_symbol(symbol):
    # a known symbol lets the formula reader go on to the bracket
    with pytest.raises(ValueError, match=rf"^failed to parse chemical formula: unexpected character '\(' "
                                         rf"at position {len(symbol)} in '{symbol}\('$"):
        fractions({symbol + "(": 1.0})
    if symbol in NATURAL:
        got = fractions({symbol: 1.0})
        assert sorted(got) == sorted(NATURAL[symbol])
        assert sum(got.values()) == pytest.approx(1.0, rel=1e-14, abs=0) and all(v > 0 for v in got.values())
    else:
        with pytest.raises(ValueError, match=f"^unknown element: {symbol}$"):
            fractions({symbol: 1.0})


@pytest.mark.parametrize("text, message", [
    ("h(", "failed to parse chemical formula: unexpected character 'h' at position 0 in 'h('; a composition key is "
           'a nuclide ("Fe56"), an element symbol ("Fe") or a chemical formula ("H2O")'),
    ("HE(", "unknown element: E"),
    ("Xx(", "unknown element: Xx"),
    ("Uuo(", "unknown element: Uuo"),
    ("Aa(", "unknown element: Aa"),
])
def test_texts_that_are_no_element_symbol(text, message):
    with pytest.raises(ValueError) as info:
        fractions({text: 1.0})
    assert str(info.value) == message


@pytest.mark.parametrize("nuclide", NUCLIDES)
def test_every_nuclide_name_is_read_as_itself(nuclide):
    assert fractions({nuclide: 1.0}) == {nuclide: 1.0}


# atomic masses in u and natural compositions in atom fractions
@pytest.mark.parametrize("nuclide, mass, rel", [
    ("H1", 1.007825, 1e-12), ("H2", 2.014102, 1e-12), ("He4", 4.002603, 1e-12), ("O16", 15.994915, 1e-12),
    ("Fe56", 55.934936, 1e-12), ("Pb208", 207.976652, 1e-12),
    # the evaluation behind the tables puts these two about 2e-6 u from the older values
    ("U235", 235.04393, 1e-8), ("U238", 238.050788, 1e-8),
])
def test_atomic_masses_against_carbon_12(nuclide, mass, rel):
    got = fractions({nuclide: 1.0, "C12": 1.0}, "atom")
    assert got[nuclide] / got["C12"] == pytest.approx(mass / 12.0, rel=rel, abs=0)


@pytest.mark.parametrize("symbol, abundances", [
    ("H", {"H1": 0.999885, "H2": 0.000115}),
    ("Th", {"Th232": 1.0}),
    ("U", {"U235": 0.007204, "U238": 0.992742}),
])
def test_natural_compositions(symbol, abundances):
    got = fractions({symbol: 1.0})
    first, *rest = abundances
    for other in rest:
        assert got[other] / got[first] == pytest.approx(
            abundances[other] * MASSES[other] / (abundances[first] * MASSES[first]), rel=1e-12, abs=0)
    if symbol == "U":
        assert got["U234"] < got["U235"] < got["U238"]
