// CalcResult.lines and CalcResult.to_dict: a result's share of each source line, as rows
// (dicts) or as columns (a dict of lists that pandas.DataFrame takes as it is). Kept by the
// shell functions; the scene functions' results hold totals only.
#include <array>
#include <vector>

#include "py_types.hpp"

namespace halcyte::py {
namespace {

constexpr std::array<const char*, 7> kColumns = {"energy_ev", "intensity", "optical_thickness",
                                                 "transmission_fraction", "buildup_factor", "flux", "dose"};

// The rows as the result's strength gives them: intensity, flux and dose scaled by it; false
// when the result has no lines.
bool rows_of(const CalcResult& r, std::vector<LineResult>& out) {
    const double s = r.source_strength;
    if (r.lines) {
        out.reserve(r.lines->size());
        for (const LineResult& line : *r.lines) {
            LineResult row = line;
            row.weight = line.weight * s;
            row.flux = line.flux * s;
            if (line.dose) row.dose = *line.dose * s;
            out.push_back(row);
        }
        return true;
    }
    if (!(r.energy_ev > 0) || !r.single_ray) return false;
    out.push_back({r.energy_ev, s, r.optical_thickness, r.transmission_fraction, r.buildup_factor, r.flux, r.dose});
    return true;
}

PyObject* value_of(const LineResult& row, size_t column) {
    switch (column) {
        case 0: return PyFloat_FromDouble(row.energy_ev);
        case 1: return PyFloat_FromDouble(row.weight);
        case 2: return PyFloat_FromDouble(row.optical_thickness);
        case 3: return PyFloat_FromDouble(row.transmission_fraction);
        case 4: return PyFloat_FromDouble(row.buildup_factor);
        case 5: return PyFloat_FromDouble(row.flux);
        default: return row.dose ? PyFloat_FromDouble(*row.dose) : Py_NewRef(Py_None);
    }
}

}  // namespace

PyObject* calc_lines(PyObject* self, void*) {
    std::vector<LineResult> rows;
    if (!rows_of(unbox<CalcResult>(self), rows)) Py_RETURN_NONE;
    Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (size_t c = 0; c < kColumns.size(); ++c) {
            Ref value(value_of(rows[i], c));
            if (!value || PyDict_SetItemString(dict.get(), kColumns[c], value.get()) < 0) return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    return list.release();
}

PyObject* calc_to_dict(PyObject* self, PyObject*) {
    std::vector<LineResult> rows;
    if (!rows_of(unbox<CalcResult>(self), rows)) {
        PyErr_SetString(PyExc_ValueError, "this result has no lines (a scene function's, or unpickled from its totals alone)");
        return nullptr;
    }
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (size_t c = 0; c < kColumns.size(); ++c) {
        Ref column(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        if (!column) return nullptr;
        for (size_t i = 0; i < rows.size(); ++i) {
            PyObject* value = value_of(rows[i], c);
            if (!value) return nullptr;
            PyList_SET_ITEM(column.get(), static_cast<Py_ssize_t>(i), value);
        }
        if (PyDict_SetItemString(dict.get(), kColumns[c], column.get()) < 0) return nullptr;
    }
    return dict.release();
}

}  // namespace halcyte::py
