// The coupled neutron to secondary-photon dose at the outer surface of the stack.
#pragma once

#include <span>
#include <string_view>

#include "error.hpp"
#include "types.hpp"

namespace halcyte {

struct SecondaryGammaResult {
    double neutron_dose = 0.0;           // uncollided neutron dose, Sv per source neutron
    double secondary_photon_dose = 0.0;  // Sv per source neutron
    double total_dose = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;
};

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev);

}  // namespace halcyte
