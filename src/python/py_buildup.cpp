// BuildupResult and InterpolationResult, the JSON files of build-up results, and the
// turning of a calculation's build-up argument into the model the physics applies.
#include "py_buildup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "py_types.hpp"
#include "registry.hpp"
#include "text.hpp"

namespace halcyte::py {
namespace {

constexpr size_t kMapCount = 4;
// Field names in the order of BuildupMap, which is also the order of every walk over the maps.
constexpr std::array<const char*, kMapCount> kMapNames = {"mc", "mc_std_dev", "pk", "buildup"};

size_t index_of(BuildupMap which) { return static_cast<size_t>(which); }

struct BuildupResultObject {
    PyObject_HEAD
    std::array<PyObject*, kMapCount> maps;  // owned dicts; null only after a GC clear
    double optical_thickness;
    double source_strength;
};

struct InterpolationResultObject {
    PyObject_HEAD
    double value;
    double sigma;
    bool is_extrapolated;
    PyObject* extrapolated_axes;  // owned dict; null only after a GC clear
};

BuildupResultObject* as_result(PyObject* obj) { return reinterpret_cast<BuildupResultObject*>(obj); }
InterpolationResultObject* as_interpolation(PyObject* obj) {
    return reinterpret_cast<InterpolationResultObject*>(obj);
}

constexpr const char* kNoParams[] = {""};
constexpr std::span<const char* const> kNone(kNoParams, 0);
constexpr const char* kValueParam[] = {"value"};

// The failures a conversion may swallow: ordinary exceptions. KeyboardInterrupt,
// SystemExit and the module's internal failure always propagate.
bool ordinary_error_pending() { return PyErr_ExceptionMatches(PyExc_Exception); }

int raise_cannot_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

// The UTF-8 of `rendered` (a repr or a name just computed, null if that raised), or
// `fallback` after an ordinary exception or a non-str. false only for exceptions that must propagate.
bool text_or(PyObject* rendered, const char* fallback, std::string& out) {
    if (rendered && PyUnicode_Check(rendered) && utf8_of(rendered, out)) return true;
    if (PyErr_Occurred() && !ordinary_error_pending()) return false;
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

// 1 with an owned reference in `out`, 0 when absent, -1 with the error set. Reads the
// dict's own entries (a subclass's __getitem__ is not consulted).
int dict_lookup(PyObject* dict, PyObject* key, Ref& out) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    const int status = PyDict_GetItemRef(dict, key, &found);
    out = Ref(found);
    return status;
#else
    out = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (out) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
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

// Every value converts to float; otherwise the field's TypeError naming the key and the
// value's type. Entries are read from a snapshot since conversions run Python code.
bool validate_map(const char* field, PyObject* dict) {
    Ref items(PyDict_Items(dict));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        double converted = 0.0;
        if (as_double(value, converted)) continue;
        if (!ordinary_error_pending()) return false;
        PyErr_Clear();
        std::string key_text, type_text;
        if (!repr_or(key, "<unrepr>", key_text) || !type_name_or(value, "<unknown>", type_text)) return false;
        raise_with(PyExc_TypeError, "BuildupResult." + std::string(field) + " value at key " + key_text +
                                        " must be float, got " + type_text);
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
    {"mc", get_map, set_map, "Monte Carlo value per quantity key (the stored dict, not a copy).",
     index_closure(BuildupMap::Mc)},
    {"mc_std_dev", get_map, set_map, "Standard deviation of the Monte Carlo value per quantity key.",
     index_closure(BuildupMap::McStdDev)},
    {"pk", get_map, set_map, "Point-kernel (uncollided) value per quantity key.", index_closure(BuildupMap::Pk)},
    {"buildup", get_map, set_map, "Build-up factor mc / pk per quantity key (dimensionless).",
     index_closure(BuildupMap::Buildup)},
    {"optical_thickness", get_optical_thickness, set_optical_thickness,
     "Optical thickness of the case (dimensionless).", nullptr},
    {"source_strength", get_source_strength, nullptr,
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
    if (!ordinary_error_pending()) return -1;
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
    return value && as_double(value.get(), out);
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
        if (!validate_map(kMapNames[i], maps[i].get())) return nullptr;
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

// ---- files ----

// The str file-system path of a path argument through the os.fspath protocol, and its
// encoded bytes; a bytes path or a non-path is the argument's TypeError.
bool file_path(PyObject* obj, const Signature& sig, const char* arg, Ref& path, std::string& encoded) {
    path = Ref(PyOS_FSPath(obj));
    if (!path) {
        if (ordinary_error_pending()) {
            PyErr_Clear();
            set_argument_type_error(sig, arg, "str or os.PathLike", obj);
        }
        return false;
    }
    if (!PyUnicode_Check(path.get())) {
        set_argument_type_error(sig, arg, "str or os.PathLike returning str", obj);
        return false;
    }
    Ref bytes(PyUnicode_EncodeFSDefault(path.get()));
    if (!bytes) return false;
    encoded.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (encoded.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
    }
    return true;
}

PyObject* raise_os_error(int error_number, PyObject* path) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
}

// 0 or the errno of the failed write of all of `data` to `fd`.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// Devices, pipes and sockets are written in place: there is no file to replace.
int write_in_place(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = write_all(fd, data);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// Replaces the file at `path` with `data` so that a failure at any point leaves the old
// file as it was: the text goes to a new file beside it, reaches the disk, and is then
// renamed over the target. Returns 0 or the errno of the failure.
int replace_file(const std::string& requested, std::string_view data) {
    std::string path = requested;
    struct stat info {};
    // A symbolic link stays a link: the file it points at is the one replaced.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            path = resolved;
            std::free(resolved);
        }
    }
    bool keep_mode = false;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        if (!S_ISREG(info.st_mode)) return write_in_place(path, data);
        keep_mode = true;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    static unsigned long counter = 0;  // only touched under the interpreter lock
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = directory + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) +
                    ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
    }
    int error = 0;
    if (keep_mode) (void)::fchmod(fd, info.st_mode & 07777);  // best effort, like an in-place rewrite
    error = write_all(fd, data);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // Makes the rename itself durable; a failure here loses nothing already written.
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return 0;
}

// 0 or the errno of a failed read of the whole file.
int read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.clear();
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return error;
}

PyObject* call_json(const char* function, PyObject* argument, PyObject* kwargs) {
    Ref json(PyImport_ImportModule("json"));
    Ref callable(json ? PyObject_GetAttrString(json.get(), function) : nullptr);
    Ref call_args(callable ? PyTuple_Pack(1, argument) : nullptr);
    if (!call_args) return nullptr;
    return PyObject_Call(callable.get(), call_args.get(), kwargs);
}

constexpr const char* kSaveParams[] = {"results", "path"};
const Signature kSaveSig{"save", kSaveParams, 2};

PyObject* result_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    Ref results;
    Ref path;
    std::string encoded_path;
    if (!bind_arguments(kSaveSig, args, nargs, kwnames, a) || !to_sequence(a[0], kSaveSig, "results", results)) {
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(results.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(results.get(), i);
        if (!PyObject_TypeCheck(item, types().buildup_result)) {
            set_argument_type_error(kSaveSig, "results", "a sequence of BuildupResult", item);
            return nullptr;
        }
    }
    if (!file_path(a[1], kSaveSig, "path", path, encoded_path)) return nullptr;

    Ref document(PyList_New(count));
    if (!document) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* member = result_as_dict(PyTuple_GET_ITEM(results.get(), i));
        if (!member) return nullptr;
        PyList_SET_ITEM(document.get(), i, member);
    }
    Ref options(Py_BuildValue("{s:i}", "indent", 2));
    Ref text(options ? call_json("dumps", document.get(), options.get()) : nullptr);
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "json.dumps returned %s, not str", Py_TYPE(text.get())->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) return nullptr;
    if (const int error = replace_file(encoded_path, std::string_view(utf8, static_cast<size_t>(size)))) {
        return raise_os_error(error, path.get());
    }
    Py_RETURN_NONE;
}

constexpr const char* kLoadParams[] = {"path"};
const Signature kLoadSig{"load", kLoadParams, 1};
constexpr const char* kDocumentShape = "a JSON file holding an array of objects";

PyObject* result_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    Ref path;
    std::string encoded_path;
    if (!bind_arguments(kLoadSig, args, nargs, kwnames, a) || !file_path(a[0], kLoadSig, "path", path, encoded_path)) {
        return nullptr;
    }
    std::string bytes;
    if (const int error = read_file(encoded_path, bytes)) return raise_os_error(error, path.get());
    Ref text(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
        PyObject* cause = take_exception();
        PyErr_Format(PyExc_OSError, "%U: not valid UTF-8 text (%S)", path.get(), cause);
        PyObject* error = take_exception();
        PyException_SetCause(error, cause);  // steals cause
        restore_exception(error);
        return nullptr;
    }
    Ref document(call_json("loads", text.get(), nullptr));
    if (!document) return nullptr;
    if (!PyList_Check(document.get())) {
        set_argument_type_error(kLoadSig, "path", kDocumentShape, document.get());
        return nullptr;
    }
    Ref elements(PyList_AsTuple(document.get()));
    if (!elements) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(elements.get());
    Ref loaded(PyList_New(count));
    if (!loaded) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* element = PyTuple_GET_ITEM(elements.get(), i);
        if (!PyDict_Check(element)) {
            set_argument_type_error(kLoadSig, "path", kDocumentShape, element);
            return nullptr;
        }
        PyObject* result = result_from_payload(element);
        if (!result) return nullptr;
        PyList_SET_ITEM(loaded.get(), i, result);
    }
    return loaded.release();
}

PyMethodDef kResultMethods[] = {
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
    {"save", HALCYTE_FASTCALL(result_save), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("save(results, path)", "Save a list of BuildupResult to a JSON file.")},
    {"load", HALCYTE_FASTCALL(result_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("load(path)", "Load a list of BuildupResult from a JSON file.")},
    {nullptr, nullptr, 0, nullptr},
};

// ---- InterpolationResult ----

constexpr const char* kInterpolationParams[] = {"value", "sigma", "is_extrapolated", "extrapolated_axes"};
const Signature kInterpolationSig{"InterpolationResult", kInterpolationParams, 2};

PyObject* new_interpolation_of(PyTypeObject* type, double value, double sigma, bool is_extrapolated,
                               PyObject* axes) {
    Ref owned_axes(axes ? Py_NewRef(axes) : PyDict_New());
    if (!owned_axes) return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    InterpolationResultObject* r = as_interpolation(obj);
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = is_extrapolated;
    r->extrapolated_axes = owned_axes.release();
    return obj;
}

// Allocation gives a complete object; __init__ takes the arguments, so subclasses may
// define an __init__ of their own.
PyObject* interpolation_new(PyTypeObject* type, PyObject*, PyObject*) {
    return new_interpolation_of(type, 0.0, 0.0, false, nullptr);
}

int interpolation_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    double value = 0.0, sigma = 0.0;
    bool is_extrapolated = false;
    if (!bind_arguments(kInterpolationSig, args, kwargs, a) ||
        !to_double(a[0], kInterpolationSig, "value", value) || !to_double(a[1], kInterpolationSig, "sigma", sigma) ||
        (a[2] && !to_strict_bool(a[2], kInterpolationSig, "is_extrapolated", is_extrapolated))) {
        return -1;
    }
    Ref axes;
    if (a[3] && a[3] != Py_None) {
        if (!require_dict(a[3], kInterpolationSig, "extrapolated_axes")) return -1;
        axes = Ref::borrow(a[3]);
    } else {
        axes = Ref(PyDict_New());
        if (!axes) return -1;
    }
    InterpolationResultObject* r = as_interpolation(self);
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = is_extrapolated;
    PyObject* old = r->extrapolated_axes;
    r->extrapolated_axes = axes.release();
    Py_XDECREF(old);
    return 0;
}

int interpolation_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_interpolation(self)->extrapolated_axes);
    return 0;
}

int interpolation_clear(PyObject* self) {
    Py_CLEAR(as_interpolation(self)->extrapolated_axes);
    return 0;
}

void interpolation_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    interpolation_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const Signature kValueSetterSig{"InterpolationResult.value", kValueParam, 1};
const Signature kSigmaSetterSig{"InterpolationResult.sigma", kValueParam, 1};
const Signature kExtrapolatedSetterSig{"InterpolationResult.is_extrapolated", kValueParam, 1};
const Signature kAxesSetterSig{"InterpolationResult.extrapolated_axes", kValueParam, 1};

PyObject* get_value(PyObject* self, void*) { return PyFloat_FromDouble(as_interpolation(self)->value); }
PyObject* get_sigma(PyObject* self, void*) { return PyFloat_FromDouble(as_interpolation(self)->sigma); }
PyObject* get_is_extrapolated(PyObject* self, void*) {
    return PyBool_FromLong(as_interpolation(self)->is_extrapolated);
}

PyObject* get_extrapolated_axes(PyObject* self, void*) {
    PyObject*& slot = as_interpolation(self)->extrapolated_axes;
    if (!slot) slot = PyDict_New();
    return Py_XNewRef(slot);
}

int set_value(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    double converted = 0.0;  // a failed conversion must not touch the stored value
    if (!to_double(value, kValueSetterSig, "value", converted)) return -1;
    as_interpolation(self)->value = converted;
    return 0;
}

int set_sigma(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    double converted = 0.0;
    if (!to_double(value, kSigmaSetterSig, "value", converted)) return -1;
    as_interpolation(self)->sigma = converted;
    return 0;
}

int set_is_extrapolated(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    bool converted = false;
    if (!to_strict_bool(value, kExtrapolatedSetterSig, "value", converted)) return -1;
    as_interpolation(self)->is_extrapolated = converted;
    return 0;
}

int set_extrapolated_axes(PyObject* self, PyObject* value, void*) {
    if (!value) return raise_cannot_delete();
    if (!require_dict(value, kAxesSetterSig, "value")) return -1;
    PyObject*& slot = as_interpolation(self)->extrapolated_axes;
    PyObject* old = slot;
    slot = Py_NewRef(value);
    Py_XDECREF(old);
    return 0;
}

PyObject* interpolation_repr(PyObject* self) {
    const InterpolationResultObject* r = as_interpolation(self);
    return new_str("InterpolationResult(value=" + plain(r->value) + ", sigma=" + plain(r->sigma) +
                   ", is_extrapolated=" + boolean(r->is_extrapolated) + ")");
}

PyGetSetDef kInterpolationGetSet[] = {
    {"value", get_value, set_value, "Interpolated build-up factor.", nullptr},
    {"sigma", get_sigma, set_sigma, "Uncertainty of the interpolated value (NaN when not estimated).", nullptr},
    {"is_extrapolated", get_is_extrapolated, set_is_extrapolated,
     "True when the query point lies outside the fitted range on some axis.", nullptr},
    {"extrapolated_axes", get_extrapolated_axes, set_extrapolated_axes,
     "Axis name to (value, lo, hi) for every axis on which the query point lies outside the fitted range.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr unsigned kRecordFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// ---- build-up argument resolution ----

constexpr const char* kKeysParam[] = {"buildup"};
const Signature kKeysSig{"BuildupResult", kKeysParam, 1};

// The ValueError listing the available keys (str only) in code-point order.
bool raise_missing_key(PyObject* buildup, const std::string& quantity_key) {
    Ref keys(PyDict_Keys(buildup));
    if (!keys) return false;
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        std::string name;
        if (!PyUnicode_Check(key)) {
            set_argument_type_error(kKeysSig, "buildup", "a dict with str keys", key);
            return false;
        }
        if (!utf8_of(key, name)) return false;
        names.push_back(std::move(name));
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    raise_with(PyExc_ValueError,
               "BuildupResult doesn't contain '" + quantity_key + "'. Available: " + quoted_list(names));
    return false;
}

}  // namespace

bool resolve_buildup_py(PyObject* obj, const std::string& quantity_key, BuildupModel& out) {
    if (!obj || obj == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (PyObject_TypeCheck(obj, types().buildup_model)) {
        out = buildup_model_of(obj);
        return true;
    }
    if (PyObject_TypeCheck(obj, types().interpolation_result)) {
        out = BuildupModel::constant(as_interpolation(obj)->value);
        return true;
    }
    if (PyObject_TypeCheck(obj, types().buildup_result)) {
        Ref buildup = Ref::borrow(map_of(obj, index_of(BuildupMap::Buildup)));
        Ref key(buildup ? new_str(quantity_key) : nullptr);
        if (!key) return false;
        Ref entry;
        const int status = dict_lookup(buildup.get(), key.get(), entry);
        if (status < 0) return false;
        if (status == 0) return raise_missing_key(buildup.get(), quantity_key);
        double factor = 0.0;
        if (!as_double(entry.get(), factor)) return false;
        out = BuildupModel::constant(factor);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "buildup must be BuildupModel, BuildupResult, or InterpolationResult");
    return false;
}

PyTypeObject* create_buildup_result_type(PyObject* module) {
    return make_type(module, "BuildupResult", sizeof(BuildupResultObject), kRecordFlags,
                     {{Py_tp_new, reinterpret_cast<void*>(result_new)},
                      {Py_tp_init, reinterpret_cast<void*>(result_init)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
                      {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
                      {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
                      {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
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

PyTypeObject* create_interpolation_result_type(PyObject* module) {
    return make_type(module, "InterpolationResult", sizeof(InterpolationResultObject), kRecordFlags,
                     {{Py_tp_new, reinterpret_cast<void*>(interpolation_new)},
                      {Py_tp_init, reinterpret_cast<void*>(interpolation_init)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(interpolation_dealloc)},
                      {Py_tp_traverse, reinterpret_cast<void*>(interpolation_traverse)},
                      {Py_tp_clear, reinterpret_cast<void*>(interpolation_clear)},
                      {Py_tp_repr, reinterpret_cast<void*>(interpolation_repr)},
                      {Py_tp_getset, kInterpolationGetSet},
                      {Py_tp_doc, const_cast<char*>(HALCYTE_DOC(
                                      "InterpolationResult(value, sigma, is_extrapolated=False, "
                                      "extrapolated_axes=None)",
                                      "Answer of a build-up interpolation query: the interpolated build-up "
                                      "factor, its uncertainty and whether the query point was outside the "
                                      "fitted range."))}});
}

PyObject* buildup_result_map(PyObject* result, BuildupMap which) {
    if (!PyObject_TypeCheck(result, types().buildup_result)) {
        PyErr_Format(PyExc_TypeError, "expected BuildupResult, not %s", Py_TYPE(result)->tp_name);
        return nullptr;
    }
    return map_of(result, index_of(which));
}

PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated, PyObject* extrapolated_axes) {
    return new_interpolation_of(types().interpolation_result, value, sigma, is_extrapolated, extrapolated_axes);
}

}  // namespace halcyte::py
