#include "secondary_gamma.hpp"

namespace halcyte {

// Placeholder until the coupled calculation lands.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer>, std::string_view,
                                                                  const BuildupModel&, double energy_ev) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    return CalcError::data_load("secondary-photon dose is not available yet");
}

}  // namespace halcyte
