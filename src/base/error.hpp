// The one error type of the core and the Result every core operation returns.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace halcyte {

struct CalcError {
    enum class Kind {
        InvalidThickness,
        InvalidSourceStrength,
        InvalidEnergy,
        InvalidDensity,
        UnknownNuclide,
        UnknownElement,
        EnergyOutOfRange,
        InvalidComposition,
        UnknownGeometry,
        FormulaParse,
        DataLoad,
        InvalidBuildup,
        GridTooFine,
        InvalidFractionMode,
        InvalidSpectrum,
        InvalidSource,    // a radionuclide source that cannot be made
        UnknownMaterial,  // a name outside the material library
        InvalidGrid,  // a radial grid or radius a plan cannot use; the text says why
        Interrupted,  // the caller asked a long computation to stop; not a failure
        ShieldTooLarge,  // an outer radius above the largest the arithmetic allows
        InvalidScene,  // a body, source or detector of a scene; the text says what and why
    };

    Kind kind;
    double value = 0.0;  // thickness, strength, energy or density
    double lower = 0.0;  // range bounds of EnergyOutOfRange
    double upper = 0.0;
    std::string text;    // nuclide, element, geometry, table name or detail
    std::string hint;    // what the caller may have meant, appended to the message

    static CalcError make(Kind kind, double value = 0.0, double lower = 0.0, double upper = 0.0,
                          std::string text = {}) {
        CalcError e{kind, value, lower, upper, std::move(text), {}};
        return e;
    }
    static CalcError invalid_thickness(double t) { return make(Kind::InvalidThickness, t); }
    static CalcError invalid_source_strength(double s) { return make(Kind::InvalidSourceStrength, s); }
    static CalcError invalid_energy(double e) { return make(Kind::InvalidEnergy, e); }
    static CalcError invalid_density(double d) { return make(Kind::InvalidDensity, d); }
    static CalcError unknown_nuclide(std::string name) { return make(Kind::UnknownNuclide, 0, 0, 0, std::move(name)); }
    static CalcError unknown_element(std::string symbol) {
        return make(Kind::UnknownElement, 0, 0, 0, std::move(symbol));
    }
    static CalcError energy_out_of_range(std::string name, double e, double lo, double hi) {
        return make(Kind::EnergyOutOfRange, e, lo, hi, std::move(name));
    }
    static CalcError invalid_composition() { return make(Kind::InvalidComposition); }
    static CalcError unknown_geometry(std::string g) { return make(Kind::UnknownGeometry, 0, 0, 0, std::move(g)); }
    static CalcError formula_parse(std::string detail) {
        return make(Kind::FormulaParse, 0, 0, 0, std::move(detail));
    }
    static CalcError data_load(std::string detail) { return make(Kind::DataLoad, 0, 0, 0, std::move(detail)); }
    static CalcError grid_too_fine(double edges, double limit) { return make(Kind::GridTooFine, edges, 0, limit); }
    static CalcError invalid_fraction_mode(std::string mode) {
        return make(Kind::InvalidFractionMode, 0, 0, 0, std::move(mode));
    }
    static CalcError empty_spectrum() { return make(Kind::InvalidSpectrum, 0, 0, 0, "no lines"); }
    static CalcError spectrum_weight_sum(double sum) { return make(Kind::InvalidSpectrum, sum); }
    static CalcError invalid_source(std::string detail) {
        return make(Kind::InvalidSource, 0, 0, 0, std::move(detail));
    }
    static CalcError unknown_material(std::string detail) {
        return make(Kind::UnknownMaterial, 0, 0, 0, std::move(detail));
    }
    static CalcError invalid_grid(std::string detail) { return make(Kind::InvalidGrid, 0, 0, 0, std::move(detail)); }
    static CalcError interrupted() { return make(Kind::Interrupted); }
    static CalcError shield_too_large(double radius_cm, double limit_cm) {
        return make(Kind::ShieldTooLarge, radius_cm, 0, limit_cm);
    }
    static CalcError invalid_spectrum(std::string detail) {
        return make(Kind::InvalidSpectrum, 0, 0, 0, std::move(detail));
    }
    CalcError with_hint(std::string what) && {
        hint = std::move(what);
        return std::move(*this);
    }
    static CalcError invalid_scene(std::string detail) { return make(Kind::InvalidScene, 0, 0, 0, std::move(detail)); }

    std::string message() const;
};

// A value or the first CalcError met.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(CalcError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const CalcError& error() const& { return std::get<1>(state_); }
    CalcError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, CalcError> state_;
};

struct Unit {};

}  // namespace halcyte
