#include "coupled/moderated_source.hpp"

#include <algorithm>

namespace halcyte {
namespace {

// A shell thinner than this share of a transport mean free path scatters no neutron.
constexpr double kFreelyCrossedShare = 1e-10;

}  // namespace

std::optional<CalcError> ModeratedSource::solve(std::span<const ModeratorLayer> layers,
                                                const Interruption& interruption) {
    const size_t count = layers.size();
    shells_.assign(count, DiffusionShell{});
    double outer_cm = 0.0;
    for (size_t j = 0; j < count; ++j) {
        if (interruption.poll(count - j)) return CalcError::interrupted();
        const ModeratorLayer& layer = layers[j];
        DiffusionShell& shell = shells_[j];
        const double inner_cm = outer_cm;
        outer_cm = outer_cm + layer.thickness_cm;
        shell.thickness_cm = layer.thickness_cm;
        if (!layer.material || !(shell.thickness_cm > 0)) continue;
        std::optional<Result<ModerationConstants>>& known = constants_[layer.medium];
        if (!known) known = moderation_constants(layer.fractions, layer.density_g_cm3, source_energy_ev_);
        const Result<ModerationConstants>& constants = *known;
        if (!constants) return constants.error();
        // A medium that does not scatter at all carries no diffusing neutrons.
        if (!(constants->thermal_diffusion_cm > 0 && constants->fast_diffusion_cm > 0)) continue;
        // Nor does a shell far thinner than a transport mean free path 3D in either group: it is
        // crossed freely, a void gap (its limit; a solve through it would lose all precision).
        const double thinnest_mfp_cm = 3 * std::min(constants->fast_diffusion_cm, constants->thermal_diffusion_cm);
        if (!(shell.thickness_cm > kFreelyCrossedShare * thinnest_mfp_cm)) continue;
        // Nor a shell below the rounding of its radius (its faces one number: no cell to solve in).
        if (!(inner_cm + shell.thickness_cm > inner_cm)) continue;
        shell.is_void = false;
        shell.removal_per_cm = layer.removal_per_cm;
        shell.fast_diffusion_cm = constants->fast_diffusion_cm;
        shell.slowing_down_per_cm = constants->slowing_down_per_cm;
        shell.thermal_diffusion_cm = constants->thermal_diffusion_cm;
        shell.thermal_absorption_per_cm = constants->thermal_absorption_per_cm;
    }
    solution_.emplace(shells_);
    return std::nullopt;
}

}  // namespace halcyte
