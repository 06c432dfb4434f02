// The Source class (one energy, weighted lines, Source.watt and Source.tabulated) and the energy
// argument the calculations take: a number or (energy, weight) pairs.
#include "model/source.hpp"

#include <cstring>
#include <string_view>

#include "base/text.hpp"
#include "model/spectrum_density.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kSourceParams[] = {"particle", "energy"};
const Signature kSourceSig{"Source", kSourceParams, 2};

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!bind_arguments(kSourceSig, args, kwargs, a)) return nullptr;
    std::string particle_text;
    if (!to_string(a[0], kSourceSig, "particle", particle_text)) return nullptr;
    const auto particle = parse_particle(particle_text);
    if (!particle) {
        return raise_with(PyExc_ValueError, "particle must be 'neutron' or 'photon', got '" + particle_text + "'");
    }
    Source source;
    source.particle = *particle;
    if (!energy_spec_from_python(a[1], "energy must be a float or list of (energy_eV, weight) tuples", source.energy)) {
        return nullptr;
    }
    return new_box(type, std::move(source));
}

constexpr const char* kWattParams[] = {"a", "b"};
const Signature kWattSig{"watt", kWattParams, 2};
constexpr const char* kTabulatedParams[] = {"edges", "density", "particle"};
const Signature kTabulatedSig{"tabulated", kTabulatedParams, 2};

bool doubles_of(PyObject* obj, const Signature& sig, const char* arg, std::vector<double>& out) {
    Ref items;
    if (!to_sequence(obj, sig, arg, items)) return false;
    out.resize(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        if (!to_double(PyTuple_GET_ITEM(items.get(), i), sig, arg, out[static_cast<size_t>(i)])) return false;
    }
    return true;
}

PyObject* source_watt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    double v[2];
    if (!bind_arguments(kWattSig, args, nargs, kwnames, a) || !to_double(a[0], kWattSig, "a", v[0]) ||
        !to_double(a[1], kWattSig, "b", v[1])) {
        return nullptr;
    }
    Result<EnergySpec> energy = watt_spectrum(v[0], v[1]);
    if (!energy) return raise_calc_error(energy.error());
    return new_box(types().source, Source{std::move(*energy), Particle::Neutron, 0.0, {}});
}

PyObject* source_tabulated(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    std::vector<double> edges, density;
    std::string particle_text = "neutron";
    if (!bind_arguments(kTabulatedSig, args, nargs, kwnames, a) || !doubles_of(a[0], kTabulatedSig, "edges", edges) ||
        !doubles_of(a[1], kTabulatedSig, "density", density) ||
        (a[2] && !to_string(a[2], kTabulatedSig, "particle", particle_text))) {
        return nullptr;
    }
    const auto particle = parse_particle(particle_text);
    if (!particle) {
        raise_with(PyExc_ValueError, "particle must be 'neutron' or 'photon', got '" + particle_text + "'");
        return nullptr;
    }
    Result<EnergySpec> energy = tabulated_spectrum(edges, density);
    if (!energy) return raise_calc_error(energy.error());
    return new_box(types().source, Source{std::move(*energy), *particle, 0.0, {}});
}

PyObject* source_particle(PyObject* self, void*) { return new_str(particle_name(unbox<Source>(self).particle)); }

PyObject* source_energy(PyObject* self, void*) {
    const EnergySpec& energy = unbox<Source>(self).energy;
    if (energy.is_mono) return new_float(energy.energy_ev);
    Ref list(PyList_New(static_cast<Py_ssize_t>(energy.lines.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < energy.lines.size(); ++i) {
        PyObject* pair = Py_BuildValue("(dd)", energy.lines[i].energy_ev, energy.lines[i].weight);
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyObject* source_repr(PyObject* self) {
    const Source& source = unbox<Source>(self);
    const std::string energy = source.energy.is_mono ? fixed(source.energy.energy_ev, 0) + " eV"
                                                     : std::to_string(source.energy.lines.size()) + " lines";
    std::string text = "Source(particle='" + std::string(particle_name(source.particle)) + "', energy=" + energy;
    if (source.emission_rate_per_s > 0) {
        text += ", emission_rate=" + scientific3(source.emission_rate_per_s) + " /s";
        if (source.dropped.count > 0) {
            text += ", dropped " + std::to_string(source.dropped.count) + " lines (" +
                    fixed(100 * source.dropped.energy_fraction, 3) + " % of the energy)";
        }
    }
    return new_str(text + ")");
}

PyObject* source_emission_rate(PyObject* self, void*) {
    const Source& source = unbox<Source>(self);
    if (!(source.emission_rate_per_s > 0)) Py_RETURN_NONE;
    return new_float(source.emission_rate_per_s);
}

PyObject* source_dropped(PyObject* self, void*) {
    const Source& source = unbox<Source>(self);
    if (!(source.emission_rate_per_s > 0)) Py_RETURN_NONE;
    const DroppedLines& d = source.dropped;
    return Py_BuildValue("{s:n,s:d,s:d,s:d}", "lines", static_cast<Py_ssize_t>(d.count), "emission_rate",
                         d.particles_per_s, "energy_ev_per_s", d.energy_ev_per_s, "energy_fraction",
                         d.energy_fraction);
}

PyGetSetDef kSourceGetSet[] = {
    {"particle", HALCYTE_ENTRY(source_particle), nullptr,
     "Get the particle type (\"neutron\" or \"photon\").", nullptr},
    {"energy", HALCYTE_ENTRY(source_energy), nullptr, "Get the energy specification (eV).", nullptr},
    {"emission_rate", HALCYTE_ENTRY(source_emission_rate), nullptr,
     "Particles per second of a source made by `radionuclides` (the sum of its line weights); None for "
     "a source per source particle.",
     nullptr},
    {"dropped", HALCYTE_ENTRY(source_dropped), nullptr,
     "What `radionuclides` left out below min_energy_ev: a dict of lines, emission_rate (/s), "
     "energy_ev_per_s and energy_fraction (of the energy its nuclides emit as this particle); None for "
     "a source per source particle.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kSourceMethods[] = {
    {"watt", HALCYTE_FASTCALL(source_watt), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("watt(a, b)",
                 "A neutron source of the Watt fission spectrum exp(-E/a) sinh(sqrt(b E)), a in eV, b in 1/eV "
                 "(U-235 thermal fission: a=0.988e6, b=2.249e-6).\n\n"
                 "Integrated over bins of 0.25 % in lethargy from 1e3 to 2e7 eV, one line per bin at its "
                 "geometric centre with the bin's probability (3,962 lines).")},
    {"tabulated", HALCYTE_FASTCALL(source_tabulated), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("tabulated(edges, density, particle='neutron')",
                 "A source of a histogram spectrum: density[i] per eV (any scale) between edges[i] and "
                 "edges[i + 1] (eV, rising).\n\n"
                 "Each bin is cut into bins of at most 0.25 % in lethargy, one line at each one's geometric "
                 "centre with its probability.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_source), METH_NOARGS, kReduceDoc},
    {"__setstate__", HALCYTE_ENTRY(source_setstate), METH_O,
     "Restore the emission rate of a pickled radionuclide source."},
    {"radionuclides", HALCYTE_FASTCALL(source_radionuclides), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     kSourceRadionuclidesDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool source_from_python(PyObject* obj, const Signature& sig, const char* arg, Source& out) {
    if (!require_type(obj, types().source, sig, arg)) return false;
    out = unbox<Source>(obj);
    return true;
}

namespace {

// A buffer view released when it goes out of scope.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

template <class T>
double read_at(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return static_cast<double>(value);
}

// Lines read in place from a two-column buffer of doubles or floats (a NumPy (N, 2) array):
// 1 when read, 0 when `obj` is no such buffer (nothing set), -1 with an error set.
int lines_from_buffer(PyObject* obj, std::vector<SpectrumLine>& out) {
    if (!PyObject_CheckBuffer(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return 0;
    BufferView buffer;
    if (PyObject_GetBuffer(obj, &buffer.view, PyBUF_RECORDS_RO) < 0) {
        if (!replaceable_error_pending()) return -1;
        PyErr_Clear();  // an exporter without a strided view is read as a sequence instead
        return 0;
    }
    buffer.held = true;
    const Py_buffer& v = buffer.view;
    const std::string_view format = v.format ? v.format : "B";
    const bool doubles = format == "d" && v.itemsize == sizeof(double);
    const bool floats = format == "f" && v.itemsize == sizeof(float);
    if (v.ndim != 2 || v.shape[1] != 2 || !(doubles || floats)) return 0;
    out.resize(static_cast<size_t>(v.shape[0]));
    const char* base = static_cast<const char*>(v.buf);
    for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
        const char* row = base + i * v.strides[0];
        out[static_cast<size_t>(i)] = doubles ? SpectrumLine{read_at<double>(row), read_at<double>(row + v.strides[1])}
                                              : SpectrumLine{read_at<float>(row), read_at<float>(row + v.strides[1])};
    }
    return 1;
}

// One (energy, weight) pair: a tuple, a list or another sequence of two numbers (a NumPy row).
// False when `item` is no such pair, with a conversion's error set if one failed.
bool line_from_pair(PyObject* item, SpectrumLine& line) {
    if (PyTuple_Check(item)) {
        return PyTuple_GET_SIZE(item) == 2 && as_double(PyTuple_GET_ITEM(item, 0), line.energy_ev) &&
               as_double(PyTuple_GET_ITEM(item, 1), line.weight);
    }
    if (PyList_Check(item)) {
        if (PyList_GET_SIZE(item) != 2) return false;
        // Items held for the conversions, which may run Python code that changes the list.
        Ref energy = Ref::borrow(PyList_GET_ITEM(item, 0)), weight = Ref::borrow(PyList_GET_ITEM(item, 1));
        return as_double(energy.get(), line.energy_ev) && as_double(weight.get(), line.weight);
    }
    if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) || !PySequence_Check(item)) {
        return false;
    }
    const Py_ssize_t size = PySequence_Size(item);
    if (size != 2) return false;  // a failing length leaves its error set
    Ref energy(PySequence_GetItem(item, 0));
    Ref weight(energy ? PySequence_GetItem(item, 1) : nullptr);
    return weight && as_double(energy.get(), line.energy_ev) && as_double(weight.get(), line.weight);
}

}  // namespace

bool energy_spec_from_python(PyObject* obj, const char* message, EnergySpec& out) {
    Ref cause;  // the first conversion failure, chained to the TypeError
    auto keep_failure = [&cause] {
        if (!replaceable_error_pending()) return false;
        Ref failure(take_exception());
        if (!cause) cause = std::move(failure);
        return true;
    };
    if (!PyUnicode_Check(obj)) {
        double energy = 0;
        if (as_double(obj, energy)) {
            out = EnergySpec::mono(energy);
            return true;
        }
        if (!keep_failure()) return false;
        std::vector<SpectrumLine> lines;
        const int from_buffer = lines_from_buffer(obj, lines);
        if (from_buffer < 0) return false;
        if (from_buffer > 0) {
            out = EnergySpec::spectrum(std::move(lines));
            return true;
        }
        if (PySequence_Check(obj) && !PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
            // A number's own TypeError says nothing about a sequence: the sequence's failure is the cause.
            cause = Ref();
            Ref items(PySequence_Tuple(obj));
            if (!items) {
                if (!keep_failure()) return false;
            } else {
                lines.reserve(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
                bool all_pairs = true;
                for (Py_ssize_t i = 0; all_pairs && i < PyTuple_GET_SIZE(items.get()); ++i) {
                    SpectrumLine line{};
                    all_pairs = line_from_pair(PyTuple_GET_ITEM(items.get(), i), line);
                    if (!all_pairs && PyErr_Occurred() && !keep_failure()) return false;
                    // Reading ten million lines takes seconds: Ctrl-C is honoured meanwhile.
                    if ((i & 0xFFFF) == 0xFFFF && PyErr_CheckSignals() < 0) return false;
                    lines.push_back(line);
                }
                if (all_pairs) {
                    out = EnergySpec::spectrum(std::move(lines));
                    return true;
                }
            }
        }
    }
    PyErr_SetString(PyExc_TypeError, message);
    chain_cause(cause.release());
    return false;
}

PyTypeObject* create_source_type(PyObject* module) {
    return make_type(module, "Source", sizeof(Box<Source>), Py_TPFLAGS_DEFAULT,
                     {{Py_tp_new, HALCYTE_SLOT(source_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Source>)},
                      {Py_tp_repr, HALCYTE_SLOT(source_repr)},
                      {Py_tp_getset, kSourceGetSet},
                      {Py_tp_methods, kSourceMethods},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "Source(particle, energy)",
                                      "A radiation source with particle type and energy (eV).\n\n"
                                      "particle is \"neutron\" or \"photon\"; energy is a float (eV) or (energy_eV, "
                                      "weight) pairs: tuples, lists or a NumPy (N, 2) array. The weights are "
                                      "normalised to sum to 1, so every result is per source particle whatever their "
                                      "total; set the emission rate with the result's scale(strength)."))}});
}

}  // namespace halcyte::py
