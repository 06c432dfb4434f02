// BuildupResult: four dicts of Monte Carlo and point-kernel values per quantity key, the
// optical thickness of the case and the source strength the values are scaled to.
#include <array>
#include <cmath>
#include <string>

#include "py_buildup.hpp"
#include "py_pickling.hpp"
#include "registry.hpp"
#include "base/text.hpp"

namespace halcyte::py {
namespace {

constexpr std::array<const char*, kBuildupMapCount> kMapNames = {"mc", "mc_std_dev", "pk", "buildup"};
constexpr size_t kMapCount = kBuildupMapCount;

size_t index_of(BuildupMap which) { return static_cast<size_t>(which); }

struct BuildupResultObject {
    PyObject_HEAD
    std::array<PyObject*, kMapCount> maps;  // owned dicts; null only after a GC clear
    double optical_thickness;
    double source_strength;
};

BuildupResultObject* as_result(PyObject* obj) { return reinterpret_cast<BuildupResultObject*>(obj); }

constexpr const char* kNoParams[] = {""};
constexpr std::span<const char* const> kNone(kNoParams, 0);
constexpr const char* kValueParam[] = {"value"};

// The UTF-8 of `rendered` (a repr or a name just computed, null if that raised), or
// `fallback` after an ordinary exception or a non-str. false only for exceptions that must propagate.
bool text_or(PyObject* rendered, const char* fallback, std::string& out) {
    if (rendered && PyUnicode_Check(rendered) && utf8_of(rendered, out)) return true;
    if (PyErr_Occurred() && !replaceable_error_pending()) return false;
    PyErr_Clear();
    out = fallback;
    return true;
}

bool repr_or(PyObject* obj, const char* fallback, std::string& out) {
    Ref rendered(PyObject_Repr(obj));
    return text_or(rendered.get(), fallback, out);
}

// The __name__ of obj's type as Python code would read it (a metaclass may override it).
bool type_name_or(PyObject* obj, const char* fallback, std::string& out) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    return text_or(name.get(), fallback, out);
}

bool dict_set_float(PyObject* dict, PyObject* key, double value) {
    Ref number(PyFloat_FromDouble(value));
    return number && PyDict_SetItem(dict, key, number.get()) == 0;
}

// ---- BuildupResult: storage ----

// The stored map, borrowed; an empty one is put back if a GC clear emptied the slot.
PyObject* map_of(PyObject* self, size_t index) {
    PyObject*& slot = as_result(self)->maps[index];
    if (!slot) slot = PyDict_New();
    return slot;
}

void store_map(PyObject* self, size_t index, PyObject* dict) {
    PyObject*& slot = as_result(self)->maps[index];
    PyObject* old = slot;
    slot = Py_NewRef(dict);
    Py_XDECREF(old);
}

// Every value converts to float (and with `str_keys`, every key is a str); otherwise the
// field's TypeError naming the key and the value's (or key's) type. Entries are read from a snapshot since conversions run Python code.
bool validate_map(const char* field, PyObject* dict, bool str_keys = false) {
    Ref items(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (str_keys && !PyUnicode_Check(key)) {  // a save would write it as a str a load reads back unequal
            std::string key_text, type_text;
            if (!repr_or(key, "<unrepr>", key_text) || !type_name_or(key, "<unknown>", type_text)) return false;
            raise_with(PyExc_TypeError, "BuildupResult." + std::string(field) + " key " + key_text +
                                            " must be str, got " + type_text);
            return false;
        }
        double converted = 0.0;
        if (as_double(value, converted)) continue;
        if (!replaceable_error_pending()) return false;
        // A TypeError only says the value is no number; anything else the value raised is kept as the cause.
        Ref cause(PyErr_ExceptionMatches(PyExc_TypeError) ? nullptr : take_exception());
        PyErr_Clear();
        std::string key_text, type_text;
        if (!repr_or(key, "<unrepr>", key_text) || !type_name_or(value, "<unknown>", type_text)) return false;
        raise_with(PyExc_TypeError, "BuildupResult." + std::string(field) + " value at key " + key_text +
                                        " must be float, got " + type_text);
        chain_cause(cause.release());
        return false;
    }
    return true;
}

// A new, tracked BuildupResult of `type` holding `maps` (all present) and the two scalars.
PyObject* new_result_of(PyTypeObject* type, std::array<Ref, kMapCount>& maps, double optical_thickness,
                        double source_strength) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    BuildupResultObject* r = as_result(obj);
    for (size_t i = 0; i < kMapCount; ++i) r->maps[i] = maps[i].release();
    r->optical_thickness = optical_thickness;
    r->source_strength = source_strength;
    return obj;
}

bool fresh_maps(std::array<Ref, kMapCount>& maps) {
    for (Ref& map : maps) {
        map = Ref(PyDict_New());
        if (!map) return false;
    }
    return true;
}

// ---- BuildupResult: construction and garbage collection ----

const Signature kResultSig{"BuildupResult", kNone, 0};

// Allocation gives the defaults, so an instance is complete even if __init__ never runs.
PyObject* result_new(PyTypeObject* type, PyObject*, PyObject*) {
    std::array<Ref, kMapCount> maps;
    if (!fresh_maps(maps)) return nullptr;
    return new_result_of(type, maps, 0.0, 1.0);
}

// Refuses every argument; a subclass may define an __init__ of its own.
int result_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* unused[1];
    if (!bind_arguments(kResultSig, args, kwargs, unused)) return -1;
    std::array<Ref, kMapCount> maps;
    if (!fresh_maps(maps)) return -1;
    for (size_t i = 0; i < kMapCount; ++i) store_map(self, i, maps[i].get());
    as_result(self)->optical_thickness = 0.0;
    as_result(self)->source_strength = 1.0;
    return 0;
}

int result_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject* map : as_result(self)->maps) Py_VISIT(map);
    return 0;
}

int result_clear(PyObject* self) {
    for (PyObject*& map : as_result(self)->maps) Py_CLEAR(map);
    return 0;
}

void result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    result_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- BuildupResult: properties ----

constexpr std::array<Signature, kMapCount> kMapSetterSigs = {
    Signature{"BuildupResult.mc", kValueParam, 1},
    Signature{"BuildupResult.mc_std_dev", kValueParam, 1},
    Signature{"BuildupResult.pk", kValueParam, 1},
    Signature{"BuildupResult.buildup", kValueParam, 1},
};

size_t closure_index(void* closure) { return static_cast<size_t>(reinterpret_cast<uintptr_t>(closure)); }
void* index_closure(BuildupMap which) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index_of(which))); }

PyObject* get_map(PyObject* self, void* closure) { return Py_XNewRef(map_of(self, closure_index(closure))); }

int set_map(PyObject* self, PyObject* value, void* closure) {
    const size_t index = closure_index(closure);
    if (!value) return raise_cannot_delete();
    if (!require_dict(value, kMapSetterSigs[index], "value") || !validate_map(kMapNames[index], value)) return -1;
    store_map(self, index, value);
    return 0;
}

const Signature kOpticalThicknessSig{"BuildupResult.optical_thickness", kValueParam, 1};

PyObject* get_optical_thickness(PyObject* self, void*) {
    return PyFloat_FromDouble(as_result(self)->optical_thickness);
}

int set_optical_thickness(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    double converted = 0.0;
    if (!to_double(value, kOpticalThicknessSig, "value", converted)) return -1;
    as_result(self)->optical_thickness = converted;
    return 0;
}

PyObject* get_source_strength(PyObject* self, void*) { return PyFloat_FromDouble(as_result(self)->source_strength); }

PyGetSetDef kResultGetSet[] = {
    {"mc", HALCYTE_ENTRY(get_map), HALCYTE_ENTRY(set_map),
     "Monte Carlo value per quantity key (the stored dict, not a copy).",
     index_closure(BuildupMap::Mc)},
    {"mc_std_dev", HALCYTE_ENTRY(get_map), HALCYTE_ENTRY(set_map),
     "Standard deviation of the Monte Carlo value per quantity key.",
     index_closure(BuildupMap::McStdDev)},
    {"pk", HALCYTE_ENTRY(get_map), HALCYTE_ENTRY(set_map),
     "Point-kernel (uncollided) value per quantity key.", index_closure(BuildupMap::Pk)},
    {"buildup", HALCYTE_ENTRY(get_map), HALCYTE_ENTRY(set_map),
     "Build-up factor mc / pk per quantity key (dimensionless).",
     index_closure(BuildupMap::Buildup)},
    {"optical_thickness", HALCYTE_ENTRY(get_optical_thickness), HALCYTE_ENTRY(set_optical_thickness),
     "Optical thickness of the case (dimensionless).", nullptr},
    {"source_strength", HALCYTE_ENTRY(get_source_strength), nullptr,
     "Source strength baked into `mc`, `mc_std_dev`, and `pk`.\n\n"
     "1.0 means per source particle (unscaled); a new strength is set through `scale`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- BuildupResult: methods ----

// A new dict with the same entries as `dict`, values unchanged.
PyObject* copy_entries(PyObject* dict) {
    Ref items(PyDict_Items(dict));
    Ref copy(items ? PyDict_New() : nullptr);
    if (!copy) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        if (PyDict_SetItem(copy.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) return nullptr;
    }
    return copy.release();
}

// A new dict with every value as float(value) * factor; a failed conversion propagates.
PyObject* scaled_entries(PyObject* dict, double factor) {
    Ref items(PyDict_Items(dict));
    Ref scaled(items ? PyDict_New() : nullptr);
    if (!scaled) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        double value = 0.0;
        if (!as_double(PyTuple_GET_ITEM(pair, 1), value) ||
            !dict_set_float(scaled.get(), PyTuple_GET_ITEM(pair, 0), value * factor)) {
            return nullptr;
        }
    }
    return scaled.release();
}

constexpr const char* kScaleParams[] = {"strength"};
const Signature kScaleSig{"scale", kScaleParams, 1};

PyObject* result_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double strength = 0.0;
    if (!bind_arguments(kScaleSig, args, nargs, kwnames, a) || !to_double(a[0], kScaleSig, "strength", strength)) {
        return nullptr;
    }
    if (!(strength > 0)) return raise_calc_error(CalcError::invalid_source_strength(strength));
    // Everything is read before any conversion runs Python code that might change self.
    const BuildupResultObject* r = as_result(self);
    const double factor = strength / r->source_strength;
    const double optical_thickness = r->optical_thickness;
    std::array<Ref, kMapCount> old;
    for (size_t i = 0; i < kMapCount; ++i) {
        old[i] = Ref::borrow(map_of(self, i));
        if (!old[i]) return nullptr;
    }
    std::array<Ref, kMapCount> maps;
    const size_t buildup = index_of(BuildupMap::Buildup);
    maps[buildup] = Ref(copy_entries(old[buildup].get()));
    if (!maps[buildup]) return nullptr;
    for (BuildupMap which : {BuildupMap::Mc, BuildupMap::McStdDev, BuildupMap::Pk}) {
        const size_t i = index_of(which);
        maps[i] = Ref(scaled_entries(old[i].get(), factor));
        if (!maps[i]) return nullptr;
    }
    return new_result_of(types().buildup_result, maps, optical_thickness, strength);
}

const Signature kToDictSig{"to_dict", kNone, 0};

PyObject* result_as_dict(PyObject* self) {
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (size_t i = 0; i < kMapCount; ++i) {
        PyObject* map = map_of(self, i);
        if (!map || PyDict_SetItemString(dict.get(), kMapNames[i], map) < 0) return nullptr;
    }
    Ref tau(PyFloat_FromDouble(as_result(self)->optical_thickness));
    Ref strength(PyFloat_FromDouble(as_result(self)->source_strength));
    if (!tau || !strength || PyDict_SetItemString(dict.get(), "optical_thickness", tau.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "source_strength", strength.get()) < 0) {
        return nullptr;
    }
    return dict.release();
}

PyObject* result_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* unused[1];
    if (!bind_arguments(kToDictSig, args, nargs, kwnames, unused)) return nullptr;
    return result_as_dict(self);
}

// Membership through the mapping protocol: 1, 0 (also when the test raises an ordinary
// exception), or -1 for exceptions that must propagate.
int payload_has(PyObject* payload, PyObject* key) {
    const int status = PySequence_Contains(payload, key);
    if (status >= 0) return status;
    if (!replaceable_error_pending()) return -1;
    PyErr_Clear();
    return 0;
}

// A payload scalar: float(payload[name]) when present, else `fallback`.
bool payload_float(PyObject* payload, const char* name, double fallback, double& out) {
    Ref key(PyUnicode_FromString(name));
    if (!key) return false;
    const int present = payload_has(payload, key.get());
    if (present < 0) return false;
    if (!present) {
        out = fallback;
        return true;
    }
    Ref value(PyObject_GetItem(payload, key.get()));
    if (!value) return false;
    if (as_double(value.get(), out)) return true;
    if (!replaceable_error_pending()) return false;
    // The value is no number: a TypeError naming the key, the value's own error as its cause.
    PyObject* cause = take_exception();
    std::string type_text;
    if (!type_name_or(value.get(), "<unknown>", type_text)) return false;
    raise_with(PyExc_TypeError, "BuildupResult.from_dict value at key '" + std::string(name) + "' must be float, got " +
                                    type_text);
    chain_cause(cause);
    return false;
}

constexpr const char* kFromDictParams[] = {"d"};
const Signature kFromDictSig{"from_dict", kFromDictParams, 1};
const Signature kPayloadSig{"BuildupResult.from_dict", kFromDictParams, 1};

// A new BuildupResult from a dict payload (checked by the caller to be a dict).
PyObject* result_from_payload(PyObject* payload) {
    std::array<Ref, kMapCount> keys;
    bool any = false;
    for (size_t i = 0; i < kMapCount; ++i) {
        keys[i] = Ref(PyUnicode_FromString(kMapNames[i]));
        if (!keys[i]) return nullptr;
        if (!any) {
            const int status = payload_has(payload, keys[i].get());
            if (status < 0) return nullptr;
            any = status == 1;
        }
    }
    if (!any) {
        PyErr_SetString(PyExc_ValueError,
                        "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - looks "
                        "like a malformed or wrong-shape payload.");
        return nullptr;
    }
    double optical_thickness = 0.0;
    double source_strength = 1.0;
    if (!payload_float(payload, "optical_thickness", 0.0, optical_thickness) ||
        !payload_float(payload, "source_strength", 1.0, source_strength)) {
        return nullptr;
    }
    std::array<Ref, kMapCount> maps;
    for (size_t i = 0; i < kMapCount; ++i) {
        const int status = payload_has(payload, keys[i].get());
        if (status < 0) return nullptr;
        maps[i] = Ref(status == 1 ? PyObject_GetItem(payload, keys[i].get()) : PyDict_New());
        if (!maps[i]) return nullptr;
        if (!PyDict_Check(maps[i].get())) {
            const std::string arg = "d[\"" + std::string(kMapNames[i]) + "\"]";
            set_argument_type_error(kPayloadSig, arg.c_str(), "dict", maps[i].get());
            return nullptr;
        }
    }
    for (size_t i = 0; i < kMapCount; ++i) {
        if (!validate_map(kMapNames[i], maps[i].get(), true)) return nullptr;
    }
    return new_result_of(types().buildup_result, maps, optical_thickness, source_strength);
}

PyObject* result_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kFromDictSig, args, nargs, kwnames, a) || !require_dict(a[0], kFromDictSig, "d")) {
        return nullptr;
    }
    return result_from_payload(a[0]);
}

// The total dose of one geometry from its neutron and coupled-photon entries; false with
// the Python error set (entries written before the failure stay).
bool synthesize_geometry(std::string_view geometry, const std::array<Ref, kMapCount>& maps) {
    PyObject* mc = maps[index_of(BuildupMap::Mc)].get();
    PyObject* std_dev = maps[index_of(BuildupMap::McStdDev)].get();
    PyObject* pk = maps[index_of(BuildupMap::Pk)].get();
    PyObject* buildup = maps[index_of(BuildupMap::Buildup)].get();
    const std::string prefix = "dose-" + std::string(geometry);
    Ref neutron_key(new_str(prefix + "-neutron"));
    Ref photon_key(new_str(prefix + "-coupled-photon"));
    Ref total_key(new_str(prefix + "-total"));
    if (!neutron_key || !photon_key || !total_key) return false;

    Ref entry;
    double n = 0.0, p = 0.0, sn = 0.0, sp = 0.0;
    int status = dict_lookup(mc, neutron_key.get(), entry);
    if (status <= 0) return status == 0;
    if (!as_double(entry.get(), n)) return false;
    status = dict_lookup(mc, photon_key.get(), entry);
    if (status <= 0) return status == 0;
    if (!as_double(entry.get(), p)) return false;
    status = dict_lookup(std_dev, neutron_key.get(), entry);
    if (status < 0 || (status > 0 && !as_double(entry.get(), sn))) return false;
    status = dict_lookup(std_dev, photon_key.get(), entry);
    if (status < 0 || (status > 0 && !as_double(entry.get(), sp))) return false;

    if (!dict_set_float(mc, total_key.get(), n + p) ||
        !dict_set_float(std_dev, total_key.get(), std::sqrt(sn * sn + sp * sp))) {
        return false;
    }
    status = dict_lookup(pk, neutron_key.get(), entry);
    if (status <= 0) return status == 0;
    double w = 0.0;
    if (!as_double(entry.get(), w) || !dict_set_float(pk, total_key.get(), w)) return false;
    // The neutron point-kernel value is the reference of both the total and the photon part.
    if (!(w > 0)) return true;
    return dict_set_float(buildup, total_key.get(), (n + p) / w) && dict_set_float(pk, photon_key.get(), w) &&
           dict_set_float(buildup, photon_key.get(), p / w);
}

const Signature kSynthesizeSig{"synthesize_dose_totals", kNone, 0};

PyObject* result_synthesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* unused[1];
    if (!bind_arguments(kSynthesizeSig, args, nargs, kwnames, unused)) return nullptr;
    // Held for the whole call: a conversion may replace a map of self.
    std::array<Ref, kMapCount> maps;
    for (size_t i = 0; i < kMapCount; ++i) {
        maps[i] = Ref::borrow(map_of(self, i));
        if (!maps[i]) return nullptr;
    }
    for (std::string_view geometry : kDoseGeometries) {
        if (!synthesize_geometry(geometry, maps)) return nullptr;
    }
    Py_RETURN_NONE;
}

// Leaves the repr recursion guard on every path out.
class ReprGuard {
public:
    explicit ReprGuard(PyObject* self) : self_(self), status_(Py_ReprEnter(self)) {}
    ~ReprGuard() {
        if (status_ == 0) Py_ReprLeave(self_);
    }
    int status() const { return status_; }

private:
    PyObject* self_;
    int status_;
};

PyObject* result_repr(PyObject* self) {
    ReprGuard guard(self);
    if (guard.status() < 0) return nullptr;
    if (guard.status() > 0) return new_str("BuildupResult(...)");  // a map holds self
    std::string text = "BuildupResult(";
    for (size_t i = 0; i < kMapCount; ++i) {
        Ref map = Ref::borrow(map_of(self, i));  // an entry's repr may replace the map
        if (!map) return nullptr;
        std::string shown;
        if (!repr_or(map.get(), "", shown)) return nullptr;
        text += std::string(kMapNames[i]) + "=" + shown + ", ";
    }
    text += "optical_thickness=" + plain(as_result(self)->optical_thickness) +
            ", source_strength=" + plain(as_result(self)->source_strength) + ")";
    return new_str(text);
}

// Pickled as (BuildupResult, (), the to_dict payload); __setstate__ takes what from_dict takes.
PyObject* result_reduce(PyObject* self, PyObject*) { return reduce_to(self, PyTuple_New(0), result_as_dict(self)); }

PyObject* result_setstate(PyObject* self, PyObject* state) {
    if (!require_dict(state, kPayloadSig, "d")) return nullptr;
    Ref rebuilt(result_from_payload(state));
    if (!rebuilt) return nullptr;
    for (size_t i = 0; i < kMapCount; ++i) {
        PyObject* map = map_of(rebuilt.get(), i);
        if (!map) return nullptr;
        store_map(self, i, map);
    }
    as_result(self)->optical_thickness = as_result(rebuilt.get())->optical_thickness;
    as_result(self)->source_strength = as_result(rebuilt.get())->source_strength;
    Py_RETURN_NONE;
}

PyMethodDef kResultMethods[] = {
    {"__reduce__", HALCYTE_ENTRY(result_reduce), METH_NOARGS, kReduceDoc},
    {"__setstate__", HALCYTE_ENTRY(result_setstate), METH_O,
     "Restore the maps, optical_thickness and source_strength from a to_dict payload (used by pickle)."},
    {"scale", HALCYTE_FASTCALL(result_scale), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("scale($self, strength)",
                 "Scale `mc`, `mc_std_dev` and `pk` to an absolute source strength.\n\n"
                 "Returns a new BuildupResult; `buildup` (a ratio) is copied unchanged and the original is left as "
                 "it was. Calling it again replaces the previous strength rather than compounding it.")},
    {"to_dict", HALCYTE_FASTCALL(result_to_dict), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("to_dict($self)",
                 "Return a new dict with the four maps (the stored dicts themselves), optical_thickness and "
                 "source_strength.")},
    {"from_dict", HALCYTE_FASTCALL(result_from_dict), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("from_dict(d)",
                 "Build a BuildupResult from a dict shaped like the output of `to_dict`.\n\n"
                 "Absent maps become empty, an absent optical_thickness 0.0 and an absent source_strength 1.0; "
                 "at least one of the four maps must be present.")},
    {"synthesize_dose_totals", HALCYTE_FASTCALL(result_synthesize), METH_FASTCALL | METH_KEYWORDS,
     HALCYTE_DOC("synthesize_dose_totals($self)",
                 "Add the total-dose entries (neutron plus coupled photon) of every geometry that has both.\n\n"
                 "Standard deviations add in quadrature; the neutron point-kernel value is the reference of the "
                 "total and coupled-photon build-up factors. Works in place and returns None.")},
    {"save", HALCYTE_FASTCALL(buildup_result_save), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("save(results, path)",
                 "Save a list of BuildupResult to a JSON file.\n\n"
                 "The file is replaced atomically: the text is written to a new file beside it, reaches the disk "
                 "and is renamed over it, with the old file's owner, group and mode as far as the process may set "
                 "them. Whatever open(path, \"w\") refuses is refused with the same OSError (a read-only file, a "
                 "directory, a loop of symbolic links), and so is a directory the process cannot write in. A "
                 "symbolic link is written through to its target, which is created if missing; a hard link is "
                 "split: the other names keep the old text. A save killed midway leaves the old file and, where "
                 "the file system has no anonymous files, a hidden \".<name>.<pid>.<n>.tmp\" beside it. Values "
                 "that convert to float (NumPy scalars, for instance) are written as floats.")},
    {"load", HALCYTE_FASTCALL(buildup_result_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("load(path)", "Load a list of BuildupResult from a JSON file.")},
    {nullptr, nullptr, 0, nullptr},
};


}  // namespace

PyTypeObject* create_buildup_result_type(PyObject* module) {
    return make_type(module, "BuildupResult", sizeof(BuildupResultObject), kRecordFlags,
                     {{Py_tp_new, HALCYTE_SLOT(result_new)},
                      {Py_tp_init, HALCYTE_SLOT(result_init)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
                      {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
                      {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
                      {Py_tp_repr, HALCYTE_SLOT(result_repr)},
                      {Py_tp_getset, kResultGetSet},
                      {Py_tp_methods, kResultMethods},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "BuildupResult()",
                                      "Result of a single Monte Carlo build-up factor computation.\n\n"
                                      "Four dicts keyed by quantity key (such as \"flux-neutron\" or "
                                      "\"dose-AP-neutron\"): the Monte Carlo value `mc`, its standard deviation "
                                      "`mc_std_dev`, the point-kernel value `pk` and their ratio `buildup`; plus "
                                      "the optical thickness of the case and the source strength the values are "
                                      "scaled to. The dicts are held by reference."))}});
}

PyObject* buildup_result_map(PyObject* result, BuildupMap which) {
    if (!PyObject_TypeCheck(result, types().buildup_result)) {
        PyErr_Format(PyExc_TypeError, "expected BuildupResult, not %s", Py_TYPE(result)->tp_name);
        return nullptr;
    }
    return map_of(result, index_of(which));
}

PyObject* buildup_result_to_dict(PyObject* result) { return result_as_dict(result); }

PyObject* buildup_result_from_dict(PyObject* payload) { return result_from_payload(payload); }

}  // namespace halcyte::py
