// Source.radionuclides: activities (a dict or an object with radioactivedecay's
// Inventory.activities) to a source that knows its emission rate; its pickled state.
#include <cmath>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "model/radionuclide_source.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

// Makes a Source out of nuclide activities and carries its emission rate through a pickle.
// source_radionuclides binds and checks the arguments, brings the activities to Bq through
// activities_from_python, and lets radionuclide_source compute the source that is then boxed. The
// other half concerns copies: source_rate_state writes the rate and the record of dropped lines,
// which the Source constructor arguments in a pickle do not contain, and source_setstate puts them
// back on the newly constructed object. The order of these names fixes the slots a[0] to a[4] used
// below.
constexpr const char* kParams[] = {"activities", "particle", "progeny", "unit", "min_energy_ev"};
// Only activities is required; the other slots may be null, and each then falls back to its
// default.
const Signature kSig{"radionuclides", kParams, 1};

struct ActivityUnit {
    const char* name;
    // The number of Bq in one of the unit, so conversion is a single product: 2 mCi is 2 * 3.7e7 =
    // 7.4e7 Bq.
    double bq;
};
// Names are matched with their case: mCi and MCi differ by a factor of 1e9. The microcurie has two
// spellings, with the letter u and with the micro sign U+00B5.
constexpr ActivityUnit kUnits[] = {
    {"Bq", 1.0},       {"kBq", 1e3},      {"MBq", 1e6},      {"GBq", 1e9},     {"TBq", 1e12},
    {"PBq", 1e15},     {"Ci", 3.7e10},    {"mCi", 3.7e7},    {"uCi", 3.7e4},   {"\u00b5Ci", 3.7e4},
    {"nCi", 3.7e1},    {"kCi", 3.7e13},   {"MCi", 3.7e16},
};

// Finds the unit by exact comparison. On failure out is untouched and the error lists the names
// from kUnits, so a unit added there shows up in the message by itself.
bool unit_factor(const std::string& unit, double& out) {
    for (const auto& u : kUnits) {
        if (unit == u.name) {
            out = u.bq;
            return true;
        }
    }
    std::vector<std::string> names;
    for (const auto& u : kUnits) names.emplace_back(u.name);
    raise_with(PyExc_ValueError, "unknown activity unit " + quoted(unit) + ": must be one of " + quoted_list(names));
    return false;
}

// Appends one entry per dict item, scaled to Bq: {'Co60': 2} with a factor of 1e3 gives 2000 Bq.
// 'Co60' and 'Co-60' are different keys and so give two entries; nothing is merged here.
bool activities_from_dict(PyObject* dict, double factor, std::vector<NuclideActivity>& out) {
    Ref items(PyDict_Items(dict));  // a snapshot: conversions may run Python code
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        NuclideActivity entry;
        double activity = 0;
        if (!to_string(PyTuple_GET_ITEM(pair, 0), kSig, "activities", entry.name) ||
            !to_double(PyTuple_GET_ITEM(pair, 1), kSig, "activities", activity)) {
            return false;
        }
        entry.activity_bq = activity * factor;
        out.push_back(std::move(entry));
    }
    return true;
}

// A dict in `unit`, or an inventory asked for its activities in Bq.
bool activities_from_python(PyObject* obj, PyObject* unit_arg, std::vector<NuclideActivity>& out) {
    if (PyDict_Check(obj)) {
        std::string unit = "Bq";
        double factor = 1.0;
        // None means the same as leaving unit out, and the text stays 'Bq'.
        if (unit_arg && unit_arg != Py_None && !to_string(unit_arg, kSig, "unit", unit)) return false;
        return unit_factor(unit, factor) && activities_from_dict(obj, factor, out);
    }
    Ref method(PyObject_GetAttrString(obj, "activities"));
    // Only an error that replaceable_error_pending accepts gives way to the type error below;
    // others raised by the attribute lookup go on to the caller.
    if (!method && !replaceable_error_pending()) return false;
    if (!method || !PyCallable_Check(method.get())) {
        PyErr_Clear();
        set_argument_type_error(kSig, "activities",
                                "a dict of nuclide name -> activity or a radioactivedecay.Inventory", obj);
        return false;
    }
    // An inventory is asked for Bq by name, so a unit given with it would have no effect; it is
    // refused rather than ignored.
    if (unit_arg && unit_arg != Py_None) {
        PyErr_SetString(PyExc_ValueError, "unit applies to a dict of activities; an Inventory's are read in Bq");
        return false;
    }
    Ref activities(PyObject_CallFunction(method.get(), "s", "Bq"));
    if (!activities) return false;
    if (!PyDict_Check(activities.get())) {
        set_argument_type_error(kSig, "activities", "an Inventory whose activities('Bq') is a dict", obj);
        return false;
    }
    // The factor is 1 because the values were requested in Bq.
    return activities_from_dict(activities.get(), 1.0, out);
}

}  // namespace

// The text and number arguments are checked before the activities, so a misspelt particle or
// progeny is reported before the inventory's own Python code is called.
PyObject* source_radionuclides(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (!bind_arguments(kSig, args, nargs, kwnames, a)) return nullptr;
    std::string particle_text = "photon", progeny_text = "equilibrium";
    if ((a[1] && !to_string(a[1], kSig, "particle", particle_text)) ||
        (a[2] && !to_string(a[2], kSig, "progeny", progeny_text))) {
        return nullptr;
    }
    const auto particle = parse_particle(particle_text);
    if (!particle) {
        return raise_with(PyExc_ValueError, "particle must be 'neutron' or 'photon', got " + quoted(particle_text));
    }
    if (progeny_text != "none" && progeny_text != "equilibrium") {
        return raise_with(PyExc_ValueError, "progeny must be 'none' or 'equilibrium', got " + quoted(progeny_text));
    }
    // The default cut-off depends on the particle, which is why the particle has to be parsed
    // first. None keeps the default.
    double min_energy_ev = default_min_energy_ev(*particle);
    if (a[4] && a[4] != Py_None && !to_double(a[4], kSig, "min_energy_ev", min_energy_ev)) return nullptr;
    std::vector<NuclideActivity> activities;
    if (!activities_from_python(a[0], a[3], activities)) return nullptr;
    // progeny_text is known to be one of two words by now, so whatever is not 'none' means
    // equilibrium.
    auto source = radionuclide_source(activities, *particle,
                                      progeny_text == "none" ? Progeny::None : Progeny::Equilibrium, min_energy_ev);
    if (!source) return raise_calc_error(source.error());
    return new_box(types().source, std::move(*source));
}

namespace {

constexpr const char* kStateParams[] = {"emission_rate", "dropped_lines", "dropped_rate", "dropped_energy",
                                        "dropped_energy_fraction"};
const Signature kStateSig{"Source.__setstate__", kStateParams, 5};

}  // namespace

// Returns a new reference that reduce_to steals. The fields follow kStateParams, and the n code
// needs a Py_ssize_t, hence the cast of the count.
PyObject* source_rate_state(const Source& source) {
    const DroppedLines& d = source.dropped;
    return Py_BuildValue("(dnddd)", source.emission_rate_per_s, static_cast<Py_ssize_t>(d.count), d.particles_per_s,
                         d.energy_ev_per_s, d.energy_fraction);
}

// Pickle calls this on the object the constructor has just made, passing the third item from
// reduce_source.
PyObject* source_setstate(PyObject* self, PyObject* state) {
    PyObject* a[5];
    if (!PyTuple_Check(state) || !bind_arguments(kStateSig, state, nullptr, a)) {
        // A state that is not a tuple fails without an exception, so one is set here; a failed
        // bind has already set its own.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Source.__setstate__ takes the tuple __reduce__ gives");
        return nullptr;
    }
    Source& source = unbox<Source>(self);
    double rate = 0, count = 0;
    DroppedLines d;
    if (!to_double(a[0], kStateSig, "emission_rate", rate) || !to_double(a[1], kStateSig, "dropped_lines", count) ||
        !to_double(a[2], kStateSig, "dropped_rate", d.particles_per_s) ||
        !to_double(a[3], kStateSig, "dropped_energy", d.energy_ev_per_s) ||
        !to_double(a[4], kStateSig, "dropped_energy_fraction", d.energy_fraction)) {
        return nullptr;
    }
    // The negated comparisons refuse NaN as well. The count arrives as a double and must be whole:
    // 12 passes, while 2.5 differs from its floor of 2.
    if (!(rate > 0) || !std::isfinite(rate) || !(count >= 0) || count != std::floor(count)) {
        return raise_with(PyExc_ValueError, "Source state holds an emission rate of " + plain(rate) + " /s");
    }
    d.count = static_cast<size_t>(count);
    // The source is changed only after the checks have passed, so a refused state leaves it as the
    // constructor made it.
    source.emission_rate_per_s = rate;
    source.dropped = d;
    Py_RETURN_NONE;
}

// extern gives the array external linkage, which a const at namespace scope lacks by default. The
// defaults and units named in the text are set in source_radionuclides and kUnits and have to be
// kept in step by hand.
extern const char kSourceRadionuclidesDoc[] = HALCYTE_DOC(
    "radionuclides(activities, particle='photon', progeny='equilibrium', unit=None, min_energy_ev=None)",
    "A source of the photons (or spontaneous-fission neutrons) of radionuclides, from ICRP-107.\n\n"
    "activities is a dict of nuclide name -> activity ('Co60', 'Co-60', '60Co', 'Am242m', 'Ba-137m') in "
    "unit ('Bq' by default; kBq, MBq, GBq, TBq, PBq, Ci, mCi, uCi, nCi, kCi, MCi), or a "
    "radioactivedecay.Inventory (its activities are read in Bq).\n\n"
    "progeny='equilibrium' adds the short-lived progeny of each nuclide in secular equilibrium, by "
    "branching fraction: a progeny is followed while its half-life is below 1 % of the listed nuclide's "
    "and below 30 days (Cs-137 -> Ba-137m; Ra-226 up to Pb-210; U-238 with Th-234 and Pa-234m). 'none' "
    "takes the nuclides alone (an inventory that already lists its progeny).\n\n"
    "Lines below min_energy_ev (default: the lowest energy every table covers, 15 keV for photons, "
    "1 meV for neutrons) are dropped and reported in `dropped`; lines of equal energy are one line. The "
    "line weights are particles per second and sum to `emission_rate`; results of the source come out "
    "per second (source_strength = emission_rate). Neutrons: each nuclide's spontaneous-fission "
    "yield (Cf-252: 0.1164 per decay) spread over its fission spectrum, lines 0.25 % apart in "
    "lethargy from 1 keV to 20 MeV: a Watt spectrum of evaluated parameters for Cf-252, Pu-238, "
    "Pu-240, Pu-242 and U-238, else a Maxwellian of ICRP-107's mean energy.");

}  // namespace halcyte::py
