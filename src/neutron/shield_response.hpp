// calculate_dose and calculate_flux for every build-up model: the removal-diffusion build-up
// needs the neutron field of the whole shield, the others are the kernel's factors.
#pragma once

#include <span>
#include <string_view>

#include "kernel/physics.hpp"

namespace halcyte {

Result<CalcResult> shield_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                               const BuildupModel& buildup, const Interruption& interruption = Interruption::never());
Result<CalcResult> shield_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& buildup,
                               const Interruption& interruption = Interruption::never());

}  // namespace halcyte
