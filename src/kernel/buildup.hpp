// Build-up factors of every model: the analytic forms at an optical thickness, and the
// dispatch that also takes the line energy for the built-in G-P coefficients.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/particle.hpp"
#include "model/buildup_model.hpp"

namespace halcyte {

// The InvalidBuildup error with its detail text.
CalcError invalid_buildup(std::string detail);

// B(tau) at the total optical thickness tau, for every kind that depends on tau alone
// (all but Ans643, which needs the photon energy: buildup_factor).
double analytic_buildup_factor(const BuildupModel& model, double tau);

// B of any model for a line of energy energy_ev seen through tau mean free paths.
Result<double> buildup_factor(const BuildupModel& model, double energy_ev, double tau);

// Refusal of a model for a particle: ans643 holds photon factors only. `coupled` names the
// neutron build-up of the coupled dose in the message.
std::optional<CalcError> buildup_particle_error(const BuildupModel& model, Particle particle, bool coupled = false);

}  // namespace halcyte
