#include "base/error.hpp"

#include "base/text.hpp"

namespace halcyte {
namespace {

std::string describe(const CalcError& error) {
    using Kind = CalcError::Kind;
    const double value = error.value, lower = error.lower, upper = error.upper;
    const std::string& text = error.text;
    switch (error.kind) {
        case Kind::InvalidThickness:
            return "invalid layer thickness: " + plain(value) + " (must be > 0)";
        case Kind::InvalidSourceStrength:
            return "invalid source strength: " + plain(value) + " (must be > 0)";
        case Kind::InvalidEnergy:
            return "invalid energy: " + plain(value) + " eV (must be > 0)";
        case Kind::InvalidDensity:
            return "invalid density: " + plain(value) + " g/cm\u00b3 (must be > 0)";
        case Kind::UnknownNuclide:
            return "unknown nuclide: " + text;
        case Kind::UnknownElement:
            return "unknown element: " + text;
        case Kind::EnergyOutOfRange:
            return "energy " + plain(value) + " eV is outside data range [" + plain(lower) + ", " +
                   plain(upper) + "] for nuclide " + text;
        case Kind::InvalidComposition:
            return "invalid composition: fractions must be > 0";
        case Kind::UnknownGeometry:
            return "unknown dose geometry: " + text + " (expected AP, PA, RLAT, LLAT, ROT, or ISO)";
        case Kind::FormulaParse:
            return "failed to parse chemical formula: " + text;
        case Kind::DataLoad:
            return "data loading error: " + text;
        case Kind::InvalidBuildup:
            return "invalid build-up model: " + text;
        case Kind::GridTooFine:
            return "radial grid would need " + plain(value) + " edges, more than the limit of " + plain(upper) +
                   "; raise log_ratio_per_bin";
        case Kind::InvalidFractionMode:
            return "invalid fraction mode " + quoted(text) + " (expected \"mass\" or \"atom\")";
        case Kind::InvalidSpectrum:
            if (!text.empty()) return "invalid spectrum: " + text;
            return "invalid spectrum: weights sum to " + plain(value) + " (must be > 0)";
        case Kind::InvalidSource:
            return "invalid radionuclide source: " + text;
        case Kind::UnknownMaterial:
            return "unknown material: " + text;
        case Kind::InvalidGrid:
            return text;
        case Kind::Interrupted:
            return "interrupted";
        case Kind::ShieldTooLarge:
            return "shield outer radius " + list_element(value) + " cm is above the limit of " + list_element(upper) + " cm";
        case Kind::InvalidScene:
            return text;
    }
    return "unknown error";
}

}  // namespace

std::string CalcError::message() const {
    if (hint.empty()) return describe(*this);
    return describe(*this) + "; " + hint;
}

}  // namespace halcyte
