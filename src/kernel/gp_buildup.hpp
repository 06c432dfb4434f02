// Geometric-progression (G-P) build-up: the form, and the built-in ANSI/ANS-6.4.3-1991
// exposure coefficients interpolated to a photon energy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "data/tables.hpp"
#include "model/buildup_model.hpp"

namespace halcyte {

// The optical thickness (mean free paths) up to which the G-P form is fitted.
inline constexpr double kGpLastMfp = 40.0;

// K(x) = c x^a + d [tanh(x/Xk - 2) - tanh(-2)] / [1 - tanh(-2)].
double gp_k(const GpCoefficients& gp, double mfp);
// B(x) = 1 + (b - 1)(K^x - 1)/(K - 1), or 1 + (b - 1) x where K = 1; B(0) = 1; a negative
// K is taken as 0 (B = b). Beyond 40 mfp K keeps its 40-mfp value, so B goes on rising in
// the same form (by K(40) per mean free path where K(40) > 1).
double gp_factor(const GpCoefficients& gp, double mfp);
// The same to within a few units in the last place, from exp and log alone (no pow, tanh or,
// where nothing cancels, expm1): for the many factors of a layered line of sight.
double gp_factor_quick(const GpCoefficients& gp, double mfp);
// gp_factor_quick of one medium entered at `depth` (> 0) over `mfp` of it: at the entry, over
// the thickness alone and at the exit, and ln min(exit, 40) for the medium after it. The three
// share what they can: ln min(depth, 40) is given (`log_depth`, the exit logarithm of the
// medium before), and the exit's e^(2x/Xk) is the product of the other two's where no depth
// is past 40 mfp; so each differs from gp_factor_quick by a few units in the last place.
struct QuickLayerFactors {
    double inner;
    double fresh;
    double outer;
    double log_outer;
};
QuickLayerFactors gp_layer_factors_quick(const GpCoefficients& gp, double depth, double log_depth, double mfp);
// ln(e^(-x)·|B(x)|) and the sign of B, finite wherever B exceeds the largest double (K > 1
// far beyond 40 mfp): what gp_factor cannot give there. -inf where the product vanishes.
struct SignedLog {
    double sign = 1.0;
    double log_magnitude = 0.0;
};
SignedLog gp_log_attenuated_factor(const GpCoefficients& gp, double mfp);

// The coefficients of a built-in material at a photon energy: Akima interpolation of each
// coefficient in ln E (a cubic Hermite polynomial with the table's slopes), exact at the
// tabulated energies; inside the pair of energies around a K edge, the values of the pair's
// energy on the same side of the edge. InvalidBuildup outside 15 keV to 15 MeV or for an
// unknown material.
Result<GpCoefficients> ans643_coefficients(std::string_view material, double energy_ev);

// ans643_coefficients of one material through a calculation: the table found once, each
// energy's interval searched on from the one before and its width in ln E kept, so ascending
// energies sweep the table once. The same values and errors as ans643_coefficients.
class GpLookup {
public:
    explicit GpLookup(std::string_view material);
    Result<GpCoefficients> at(double energy_ev) const;
    // The same from ln E as well (std::log(energy_ev)), the energy's place in its interval
    // taken as (ln E - ln E_low)/width: within a few units in the last place of at(energy_ev).
    Result<GpCoefficients> at(double energy_ev, double log_energy_ev) const;

private:
    void enter_interval(size_t l) const;

    std::string_view material_;
    std::optional<GpTable> table_;
    mutable size_t hint_ = SIZE_MAX;
    mutable size_t width_of_ = SIZE_MAX;  // the interval whose ln E width is in width_
    mutable double width_ = 0.0;
    mutable size_t log_low_of_ = SIZE_MAX;  // the interval of the two below (for at with ln E)
    mutable double log_low_ = 0.0;          // ln of its lower energy
    mutable double inverse_width_ = 0.0;    // 1 / its ln E width
};

// GpLookup of each built-in material a calculation meets, by table index (gp_buildup_tables()),
// made on its first use: one thread's lookups for the layered build-up of many lines. Past
// the first kKept materials met, a material's table is searched anew on every call.
class GpLookups {
public:
    static constexpr size_t kKept = 8;
    // GpLookup::at of the material, from ln E as well where it is given.
    Result<GpCoefficients> at(size_t index, double energy_ev, std::optional<double> log_energy_ev = {}) const;

private:
    mutable std::array<std::optional<GpLookup>, kKept> lookups_;
    mutable std::array<size_t, kKept> indices_{};
    mutable size_t count_ = 0;
};

// The same for the material at `index` of the built-in table (gp_buildup_tables()).
Result<GpCoefficients> ans643_coefficients_at(size_t index, double energy_ev);
// The index of a built-in material in that table.
std::optional<size_t> ans643_index(std::string_view material);
// InvalidBuildup naming the 26 materials.
CalcError unknown_ans643_material(std::string_view material);

// An ans643 model of a built-in material; InvalidBuildup naming the 26 materials otherwise.
Result<BuildupModel> ans643_model(std::string_view material);

}  // namespace halcyte
