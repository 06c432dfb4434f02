#include "neutron/shield_response.hpp"

#include "neutron/removal_diffusion.hpp"

namespace halcyte {

Result<CalcResult> shield_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                               const BuildupModel& buildup, const Interruption& interruption) {
    if (buildup.kind == BuildupModel::Kind::RemovalDiffusion) {
        return removal_diffusion_result(layers, source, geometry, interruption);
    }
    return calculate_dose(layers, source, geometry, buildup, interruption);
}

Result<CalcResult> shield_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& buildup,
                               const Interruption& interruption) {
    if (buildup.kind == BuildupModel::Kind::RemovalDiffusion) {
        return removal_diffusion_result(layers, source, std::nullopt, interruption);
    }
    return calculate_flux(layers, source, buildup, interruption);
}

}  // namespace halcyte
