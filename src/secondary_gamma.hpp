// The coupled neutron to secondary-photon dose at the outer surface of the stack.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The coupled dose for truncations of one shield, as the weight-window planner needs it
// for a thousand radii: evaluate(count, last_thickness_cm) equals, bit for bit,
// calculate_secondary_photon_dose_rate on a copy of the first `count` layers whose last
// layer is given the thickness `last_thickness_cm`, with the same error in the same case.
// What does not depend on the truncation is remembered between evaluations.
class CoupledDoseEvaluator {
public:
    CoupledDoseEvaluator(std::span<const Layer> layers, std::string geometry, BuildupModel neutron_buildup,
                         double energy_ev);
    Result<SecondaryGammaResult> evaluate(size_t count, double last_thickness_cm);

private:
    std::vector<Layer> layers_;
    std::string geometry_;
    BuildupModel buildup_;
    double energy_ev_;
};

}  // namespace halcyte
