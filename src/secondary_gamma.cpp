#include "secondary_gamma.hpp"

namespace halcyte {

// Placeholder until the coupled calculation lands.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer>, std::string_view,
                                                                  const BuildupModel&, double energy_ev) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    return CalcError::data_load("secondary-photon dose is not available yet");
}

CoupledDoseEvaluator::CoupledDoseEvaluator(std::span<const Layer> layers, std::string geometry,
                                           BuildupModel neutron_buildup, double energy_ev)
    : layers_(layers.begin(), layers.end()),
      geometry_(std::move(geometry)),
      buildup_(std::move(neutron_buildup)),
      energy_ev_(energy_ev) {}

Result<SecondaryGammaResult> CoupledDoseEvaluator::evaluate(size_t count, double last_thickness_cm) {
    std::vector<Layer> truncated(layers_.begin(), layers_.begin() + static_cast<long>(count));
    if (!truncated.empty()) truncated.back().thickness_cm = last_thickness_cm;
    return calculate_secondary_photon_dose_rate(truncated, geometry_, buildup_, energy_ev_);
}

}  // namespace halcyte
