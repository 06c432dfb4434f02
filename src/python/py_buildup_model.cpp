// The BuildupModel class: the analytic, G-P, layered and removal-diffusion build-up models.
#include "model/buildup_model.hpp"

#include "base/text.hpp"
#include "data/tables.hpp"
#include "kernel/buildup.hpp"
#include "kernel/gp_buildup.hpp"
#include "kernel/layered_buildup.hpp"
#include "py_pickling.hpp"
#include "py_types.hpp"
#include "registry.hpp"

namespace halcyte::py {
namespace {

constexpr const char* kNoParams[] = {""};
const Signature kNoneSig{"none", std::span<const char* const>(kNoParams, 0), 0};
constexpr const char* kLinearParams[] = {"a"};
const Signature kLinearSig{"linear", kLinearParams, 1};
constexpr const char* kPolynomialParams[] = {"coeffs"};
const Signature kPolynomialSig{"polynomial", kPolynomialParams, 1};
constexpr const char* kTaylorParams[] = {"a", "alpha1", "alpha2"};
const Signature kTaylorSig{"taylor", kTaylorParams, 3};
constexpr const char* kConstantParams[] = {"value"};
const Signature kConstantSig{"constant", kConstantParams, 1};
constexpr const char* kGpParams[] = {"b", "c", "a", "xk", "d"};
const Signature kGpSig{"geometric_progression", kGpParams, 5};
constexpr const char* kAns643Params[] = {"material"};
const Signature kRemovalDiffusionSig{"removal_diffusion", std::span<const char* const>(kNoParams, 0), 0};
const Signature kAns643Sig{"ans643", kAns643Params, 1};
constexpr const char* kLayeredParams[] = {"materials"};
const Signature kLayeredSig{"layered", kLayeredParams, 0};

PyObject* model_none(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kNoneSig, args, nargs, kwnames, a)) return nullptr;
    return new_buildup_model(BuildupModel::none());
}

PyObject* model_linear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double v = 0;
    if (!bind_arguments(kLinearSig, args, nargs, kwnames, a) || !to_double(a[0], kLinearSig, "a", v)) return nullptr;
    return new_buildup_model(BuildupModel::linear(v));
}

PyObject* model_polynomial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    Ref items;
    if (!bind_arguments(kPolynomialSig, args, nargs, kwnames, a) ||
        !to_sequence(a[0], kPolynomialSig, "coeffs", items)) {
        return nullptr;
    }
    std::vector<double> coeffs;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        double c = 0;
        if (!to_double(PyTuple_GET_ITEM(items.get(), i), kPolynomialSig, "coeffs", c)) return nullptr;
        coeffs.push_back(c);
    }
    return new_buildup_model(BuildupModel::polynomial(std::move(coeffs)));
}

PyObject* model_taylor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    double v[3];
    if (!bind_arguments(kTaylorSig, args, nargs, kwnames, a)) return nullptr;
    for (int i = 0; i < 3; ++i) {
        if (!to_double(a[i], kTaylorSig, kTaylorParams[i], v[i])) return nullptr;
    }
    return new_buildup_model(BuildupModel::taylor(v[0], v[1], v[2]));
}

PyObject* model_constant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    double v = 0;
    if (!bind_arguments(kConstantSig, args, nargs, kwnames, a) || !to_double(a[0], kConstantSig, "value", v)) {
        return nullptr;
    }
    return new_buildup_model(BuildupModel::constant(v));
}

PyObject* model_geometric_progression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    double v[5];
    if (!bind_arguments(kGpSig, args, nargs, kwnames, a)) return nullptr;
    for (int i = 0; i < 5; ++i) {
        if (!to_double(a[i], kGpSig, kGpParams[i], v[i])) return nullptr;
    }
    return new_buildup_model(BuildupModel::geometric_progression({v[0], v[1], v[2], v[3], v[4]}));
}

PyObject* model_ans643(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    std::string material;
    if (!bind_arguments(kAns643Sig, args, nargs, kwnames, a) || !to_string(a[0], kAns643Sig, "material", material)) {
        return nullptr;
    }
    Result<BuildupModel> model = ans643_model(material);
    if (!model) return raise_calc_error(model.error());
    return new_buildup_model(std::move(*model));
}

PyObject* model_layered(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kLayeredSig, args, nargs, kwnames, a)) return nullptr;
    std::vector<std::string> names;
    if (a[0] && a[0] != Py_None) {
        Ref items;
        if (!to_sequence(a[0], kLayeredSig, "materials", items)) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            std::string name;
            if (!to_string(PyTuple_GET_ITEM(items.get(), i), kLayeredSig, "materials", name)) return nullptr;
            names.push_back(std::move(name));
        }
    }
    Result<BuildupModel> model = layered_model(names);
    if (!model) return raise_calc_error(model.error());
    return new_buildup_model(std::move(*model));
}

PyObject* model_removal_diffusion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind_arguments(kRemovalDiffusionSig, args, nargs, kwnames, a)) return nullptr;
    return new_buildup_model(BuildupModel::removal_diffusion());
}

PyObject* model_repr(PyObject* self) {
    const BuildupModel& m = buildup_model_of(self);
    switch (m.kind) {
        case BuildupModel::Kind::None:
            return new_str("BuildupModel.none()");
        case BuildupModel::Kind::Linear:
            return new_str("BuildupModel.linear(a=" + plain(m.a) + ")");
        case BuildupModel::Kind::Polynomial:
            return new_str("BuildupModel.polynomial(coeffs=" + float_list(m.coeffs) + ")");
        case BuildupModel::Kind::Taylor:
            return new_str("BuildupModel.taylor(a=" + plain(m.a) + ", alpha1=" + plain(m.alpha1) +
                             ", alpha2=" + plain(m.alpha2) + ")");
        case BuildupModel::Kind::Constant:
            return new_str("BuildupModel.constant(value=" + plain(m.value) + ")");
        case BuildupModel::Kind::GeometricProgression:
            return new_str("BuildupModel.geometric_progression(b=" + plain(m.gp.b) + ", c=" + plain(m.gp.c) +
                             ", a=" + plain(m.gp.a) + ", xk=" + plain(m.gp.xk) + ", d=" + plain(m.gp.d) + ")");
        case BuildupModel::Kind::Ans643:
            return new_str("BuildupModel.ans643(material=" + quoted(m.material) + ")");
        case BuildupModel::Kind::Layered: {
            if (m.gp_materials.empty()) return new_str("BuildupModel.layered()");
            std::string names;
            for (const uint32_t index : m.gp_materials) {
                names += (names.empty() ? "" : ", ") + quoted(gp_buildup_tables().at(index).name);
            }
            return new_str("BuildupModel.layered(materials=[" + names + "])");
        }
        case BuildupModel::Kind::RemovalDiffusion:
            return new_str("BuildupModel.removal_diffusion()");
    }
    return raise_internal("unknown build-up model kind");
}

PyMethodDef kModelMethods[] = {
    {"none", HALCYTE_FASTCALL(model_none), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("none()", "No build-up correction (B = 1).")},
    {"linear", HALCYTE_FASTCALL(model_linear), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("linear(a)", "Linear build-up: B = 1 + a * mu_t.")},
    {"polynomial", HALCYTE_FASTCALL(model_polynomial), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("polynomial(coeffs)", "Polynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ...")},
    {"taylor", HALCYTE_FASTCALL(model_taylor), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("taylor(a, alpha1, alpha2)",
                 "Taylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t).")},
    {"constant", HALCYTE_FASTCALL(model_constant), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("constant(value)", "Constant build-up: B = value (fixed scalar, e.g. from MC-computed buildup).")},
    {"geometric_progression", HALCYTE_FASTCALL(model_geometric_progression),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("geometric_progression(b, c, a, xk, d)",
                 "Geometric-progression (G-P) build-up: B = 1 + (b-1)*(K^mu_t - 1)/(K - 1), or 1 + (b-1)*mu_t "
                 "where K = 1, with K = c*mu_t^a + d*(tanh(mu_t/xk - 2) - tanh(-2))/(1 - tanh(-2)).\n\n"
                 "One fixed set of coefficients, evaluated at the total optical thickness. Beyond 40 mfp K "
                 "keeps its 40-mfp value.")},
    {"ans643", HALCYTE_FASTCALL(model_ans643), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("ans643(material)",
                 "ANSI/ANS-6.4.3-1991 G-P exposure build-up of a built-in material, for photons.\n\n"
                 "Each photon line gets its own B at its energy and the shield's optical thickness, the five "
                 "G-P coefficients Akima-interpolated in ln E between the tabulated energies (15 keV to "
                 "15 MeV), stepping at the K edges of Mo, Sn, La, Gd, W, Pb and U. material is one of air, aluminum, argon, beryllium, boron, calcium, carbon, "
                 "concrete, copper, gadolinium, iron, lanthanum, lead, magnesium, molybdenum, nitrogen, "
                 "oxygen, phosphorus, potassium, silicon, sodium, sulfur, tin, tungsten, uranium, water. "
                 "Beyond 40 mfp K keeps its 40-mfp value.")},
    {"layered", HALCYTE_FASTCALL(model_layered), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("layered(materials=None)",
                 "Photon build-up of a layered shield: the ANS-6.4.3 G-P factors of each layer combined in "
                 "order from the source outward: each layer carries the excess brought into it as its own "
                 "medium carries its own, the multiply scattered part of a surplus absorbed over the spread of "
                 "its softened energies where the layer builds up less, a harder excess regrowing where it "
                 "builds up more.\n\n"
                 "materials=None chooses each layer's G-P material from its composition: the one of the 26 "
                 "built-in materials closest in effective atomic number (Z_eff = (sum e_i Z_i^2.94)^(1/2.94), "
                 "e_i the electron shares). Otherwise a list names one built-in material per layer with "
                 "material, innermost first (voids take none; a shield with fewer such layers uses the "
                 "first names). One layer gives ans643 of its material. Photons only, 15 keV to 15 MeV.")},
    {"removal_diffusion", HALCYTE_FASTCALL(model_removal_diffusion), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     HALCYTE_DOC("removal_diffusion()",
                 "Neutron build-up from a multigroup removal-diffusion solve of the shield itself.\n\n"
                 "The uncollided beam, attenuated by the removal cross-sections, feeds 17 diffusion groups "
                 "(20 MeV to thermal) that slow down group to group in the layered sphere; "
                 "B = (uncollided + collided) / uncollided at the outer surface, of the dose with a "
                 "geometry, else of the flux, for each source line (one adjoint solve serves every line). "
                 "Source energies 1e-05 to 2e+07 eV; neutrons only.")},
    {"__reduce__", HALCYTE_ENTRY(reduce_buildup_model), METH_NOARGS, kReduceDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool buildup_model_from_python(PyObject* obj, const Signature& sig, const char* arg, BuildupModel& out) {
    if (!obj || obj == Py_None) {
        out = BuildupModel::none();
        return true;
    }
    if (!require_type(obj, types().buildup_model, sig, arg)) return false;
    out = buildup_model_of(obj);
    return true;
}

const BuildupModel& buildup_model_of(PyObject* obj) { return unbox<BuildupModel>(obj); }

PyObject* new_buildup_model(BuildupModel model) { return new_box(types().buildup_model, std::move(model)); }

PyTypeObject* create_buildup_model_type(PyObject* module) {
    return make_type(module, "BuildupModel", sizeof(Box<BuildupModel>), kSealed,
                     {{Py_tp_new, HALCYTE_SLOT(buildup_model_from_pickle)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuildupModel>)},
                      {Py_tp_repr, HALCYTE_SLOT(model_repr)},
                      {Py_tp_methods, kModelMethods},
                      {Py_tp_doc, const_cast<char*>("Build-up factor model.")}});
}

}  // namespace halcyte::py
