// Build-up factors of every model: the analytic forms at an optical thickness, and the
// dispatch that also takes the line energy for the built-in G-P coefficients.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/particle.hpp"
#include "kernel/gp_buildup.hpp"
#include "model/buildup_model.hpp"

namespace halcyte {

// The InvalidBuildup error with its detail text.
CalcError invalid_buildup(std::string detail);

// B(tau) at the total optical thickness tau, for every kind that depends on tau alone
// (all but Ans643, which needs the photon energy: buildup_factor).
double analytic_buildup_factor(const BuildupModel& model, double tau);

// B of any model for a line of energy energy_ev seen through tau mean free paths.
// With `ans643` (a lookup of the model's material), the coefficients come from it.
Result<double> buildup_factor(const BuildupModel& model, double energy_ev, double tau,
                              const GpLookup* ans643 = nullptr);

// ln(e^-tau·|B|) with the sign of B, for every model; finite where B itself exceeds the
// largest double (a thick shield at a low energy takes the G-P factor past 1e308 long before
// the product is small enough to matter).
SignedLog log_attenuated_analytic_buildup(const BuildupModel& model, double tau);
Result<SignedLog> log_attenuated_buildup(const BuildupModel& model, double energy_ev, double tau);

// e^-tau·B. Where B is finite it is std::exp(-tau) * B, as the callers always formed it,
// unless e^-tau is below the smallest normal double while |B| > 1; there and where B
// overflows it is taken from the logarithm above, so a shield that stops a line gives 0 for
// it (or the small number the product really is), never inf·0 = NaN. InvalidBuildup where the product itself exceeds the largest
// double: a model that grows faster than the attenuation.
Result<double> attenuated_buildup(const BuildupModel& model, double energy_ev, double tau);
double attenuated_analytic_buildup(const BuildupModel& model, double tau);  // +-inf where it overflows
// Whether e^-tau (as `transmission`) times B must be taken from the logarithm: B overflowed,
// or e^-tau lost its precision (below the smallest normal double) while B would raise it.
inline bool product_needs_logarithm(double transmission, double b) {
    return !std::isfinite(b) || (transmission < std::numeric_limits<double>::min() && std::fabs(b) > 1);
}
// The product from its logarithm; InvalidBuildup at tau where it exceeds the largest double.
Result<double> attenuated_from_log(SignedLog log_product, double tau);
// B itself from the logarithm of the product: the largest double (with B's sign) where it
// exceeds it.
double shown_buildup_factor(SignedLog log_product, double tau);

// Refusal of a model for a particle: ans643 holds photon factors only. `coupled` names the
// neutron build-up of the coupled dose in the message.
std::optional<CalcError> buildup_particle_error(const BuildupModel& model, Particle particle, bool coupled = false);

}  // namespace halcyte
