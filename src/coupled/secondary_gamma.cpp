#include "coupled/secondary_gamma.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "coupled/collided_source.hpp"
#include "coupled/energy_cells.hpp"
#include "coupled/layer_photons.hpp"
#include "coupled/photon_attenuation.hpp"
#include "coupled/photon_carrier.hpp"
#include "coupled/photon_emission.hpp"
#include "coupled/photon_energies.hpp"
#include "coupled/shell_transport.hpp"
#include "coupled/stack_carrier.hpp"
#include "kernel/buildup.hpp"
#include "kernel/physics.hpp"
#include "kernel/shield_extent.hpp"
#include "model/material.hpp"
#include "neutron/group_constants.hpp"
#include "neutron/removal_diffusion.hpp"

namespace halcyte {
namespace {

constexpr double kSmallestSquareCm2 = 1e-300;

double atom_density(double density_g_cm3, double mass_fraction, double atomic_mass_u) {
    return density_g_cm3 * mass_fraction * kAvogadro / atomic_mass_u;
}

bool same_medium(const Layer& a, const Layer& b) {
    if (!a.material || !b.material) return !a.material && !b.material;
    const Material& x = *a.material;
    const Material& y = *b.material;
    if (x.density_g_cm3 != y.density_g_cm3 || x.fraction != y.fraction || x.composition.size() != y.composition.size()) {
        return false;
    }
    for (size_t i = 0; i < x.composition.size(); ++i) {
        if (x.composition[i].key != y.composition[i].key || x.composition[i].fraction != y.composition[i].fraction) {
            return false;
        }
    }
    return true;
}

SecondaryGammaResult coupled_result(double neutron_dose, double secondary, double radius_cm) {
    return {neutron_dose, secondary, neutron_dose + secondary, radius_cm, 1.0};
}

// What one layer is made of, resolved when first needed.
struct LayerState {
    bool resolved = false;
    std::optional<CalcError> error;  // of the mass fractions or of Σ(E)
    std::vector<NuclideFraction> fractions;
    double neutron_xs = 0.0;

    bool emissions_ready = false;
    std::vector<NuclideEmission> nuclides;  // in fraction order
};

}  // namespace

// The evaluator: the layers resolved, then per evaluation the photons gathered into energy
// cells (energy_cells.hpp), the collided neutrons' field solved (collided_source.hpp) and every
// layer's photons carried to the detector (stack_carrier.hpp, photon_carrier.hpp).
struct CoupledDoseEvaluator::State {
    State(std::span<const Layer> stack, std::string geometry_name, BuildupModel neutron_buildup, double energy,
          SecondaryPhotonOptions options)
        : layers(stack.begin(), stack.end()),
          geometry(std::move(geometry_name)),
          buildup(std::move(neutron_buildup)),
          energy_ev(energy),
          moderated(options.moderated),
          photon_buildup(std::move(options.photon_buildup)),
          layer_states(stack.size()),
          energies(geometry),
          catalogue(energies.dose_table()),
          attenuation(stack.size()),
          cells(energies.dose_table()) {
        if (moderated) group_energies_ev = group_photon_energies_ev(group_bounds_ev());
    }

    std::vector<Layer> layers;
    std::string geometry;
    BuildupModel buildup;
    double energy_ev;
    bool moderated = false;
    BuildupModel photon_buildup;

    std::vector<LayerState> layer_states;
    std::optional<Result<double>> neutron_coefficient;
    PhotonEnergies energies;
    EmissionCatalogue catalogue;
    PhotonAttenuation attenuation;
    EnergyCells cells;
    std::vector<double> group_energies_ev;  // where the collided neutrons' photons are read
    CollidedSource collided;
    CarrierScratch scratch;
    std::vector<size_t> media;  // per layer: the first layer of the same material
    // When set, the evaluation counts only the photons of the collided neutrons, of the field
    // of these lines together (a spectrum's), and no neutron dose.
    std::vector<SpectrumLine> field_lines;

    // The removal-diffusion result of the truncated stack: B of the dose at the source energy.
    Result<CalcResult> removal_diffusion_dose(size_t count, double last_thickness_cm,
                                              const Interruption& interruption) const {
        std::vector<Layer> kept(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(count));
        if (!kept.empty()) kept.back().thickness_cm = last_thickness_cm;
        return removal_diffusion_result(kept, Source{EnergySpec::mono(energy_ev), Particle::Neutron, 0.0, {}}, geometry,
                                        interruption);
    }

    // The truncated stack as the point kernel walks it, with each layer's Σ(E) remembered.
    struct TruncatedStack {
        State* state;
        size_t count;
        double last_thickness_cm;
        size_t size() const { return count; }
        double thickness_cm(size_t i) const {
            return i + 1 == count ? last_thickness_cm : state->layers[i].thickness_cm;
        }
        Result<double> macro_xs(size_t i, double) const {
            const LayerState& s = state->resolved(i);
            if (s.error) return *s.error;
            return s.neutron_xs;
        }
    };

    // Σ(E) or the error of the layer's fractions and neutron cross-sections.
    LayerState& resolved(size_t index);
    void find_media();
    void prepare_emissions(size_t index);
    // Everything the photon part of an evaluation of the first `count` layers looks up (the
    // media known); false when `interruption` said stop (each layer is prepared whole or not at
    // all).
    bool prepare_photons(size_t count, const Interruption& interruption);
    // Every material layer's photons, at the source energy or, given each medium's shares of
    // the collided flux per group-photon energy, of the collided neutrons.
    std::optional<CalcError> gather_layers(size_t count, std::span<const size_t> material_media,
                                           const std::vector<std::vector<double>>* collided_shares,
                                           const Interruption& interruption, std::vector<LayerPhotons>& out);
    Result<SecondaryGammaResult> evaluate(size_t count, double last_thickness_cm, const Interruption& interruption);
};

LayerState& CoupledDoseEvaluator::State::resolved(size_t index) {
    LayerState& s = layer_states[index];
    if (s.resolved) return s;
    s.resolved = true;
    const Layer& layer = layers[index];
    if (!layer.material) return s;
    auto fractions = mass_fractions(*layer.material);
    if (!fractions) {
        s.error = fractions.error();
        return s;
    }
    s.fractions = std::move(*fractions);
    // As layer_macro_xs computes it, from the same fractions.
    const Result<double> sigma =
        macro_xs_of_fractions(s.fractions, layer.material->density_g_cm3, Particle::Neutron, energy_ev);
    if (!sigma) {
        s.error = sigma.error();
    } else {
        s.neutron_xs = *sigma;
    }
    return s;
}

void CoupledDoseEvaluator::State::find_media() {
    if (!media.empty()) return;
    // Layers of one material (and voids) attenuate alike.
    media.resize(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        media[i] = i;
        for (size_t k = 0; k < i; ++k) {
            if (same_medium(layers[k], layers[i])) {
                media[i] = media[k];
                break;
            }
        }
    }
}

void CoupledDoseEvaluator::State::prepare_emissions(size_t index) {
    LayerState& s = layer_states[index];
    if (s.emissions_ready) return;
    s.emissions_ready = true;
    const double density = layers[index].material->density_g_cm3;
    for (const auto& [nuclide, w] : s.fractions) {
        NuclideEmission& out = s.nuclides.emplace_back();
        const Result<double> mass = atomic_mass(nuclide);
        if (!mass) {
            out.error = mass.error();
            continue;
        }
        out.atoms_per_cm3 = atom_density(density, w, *mass);
        out.products = catalogue.products_of(nuclide, energy_ev, false);
        for (const double e : group_energies_ev) out.group_products.push_back(catalogue.products_of(nuclide, e, true));
    }
}

bool CoupledDoseEvaluator::State::prepare_photons(size_t count, const Interruption& interruption) {
    // A layer of the same material as an earlier one shares its emissions and μ.
    for (size_t j = 0; j < count; ++j) {
        if (interruption.poll(4)) return false;
        if (layers[j].material && media[j] == j) prepare_emissions(j);
    }
    for (size_t k = 0; k < count; ++k) {
        if (interruption.poll(4)) return false;
        if (layers[k].material && media[k] == k) {
            attenuation.prepare(k, layer_states[k].fractions, layers[k].material->density_g_cm3);
        }
    }
    return true;
}

std::optional<CalcError> CoupledDoseEvaluator::State::gather_layers(size_t count,
                                                                    std::span<const size_t> material_media,
                                                                    const std::vector<std::vector<double>>* collided_shares,
                                                                    const Interruption& interruption,
                                                                    std::vector<LayerPhotons>& out) {
    out.resize(count);
    for (size_t j = 0; j < count; ++j) {
        if (interruption.poll(count - j)) return CalcError::interrupted();
        if (!layers[j].material) continue;
        if (media[j] != j) {
            // The same material as an earlier layer: the same photons, and every check of
            // them has been passed there.
            out[j] = out[media[j]];
            continue;
        }
        const std::span<const double> shares =
            collided_shares ? std::span<const double>((*collided_shares)[j]) : std::span<const double>();
        if (auto failure = cells.gather(layer_states[j].nuclides, shares, catalogue, attenuation, material_media,
                                        count, energies, interruption, out[j])) {
            return failure;
        }
    }
    return std::nullopt;
}

Result<SecondaryGammaResult> CoupledDoseEvaluator::State::evaluate(size_t count, double last_thickness_cm,
                                                                   const Interruption& interruption) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    if (auto refused = buildup_particle_error(buildup, Particle::Neutron, true)) return *refused;
    if (auto refused = buildup_particle_error(photon_buildup, Particle::Photon, true)) return *refused;
    count = std::min(count, layers.size());
    const TruncatedStack stack{this, count, last_thickness_cm};
    double radius_cm = 0.0;
    for (size_t i = 0; i < count; ++i) radius_cm = radius_cm + stack.thickness_cm(i);
    if (auto refused = shield_radius_error(radius_cm)) return *refused;
    // Resolving the layers (in the kernel's order) is the slow start over thousands of them.
    for (size_t i = 0; i < count; ++i) {
        if (interruption.poll(4)) return CalcError::interrupted();
        resolved(i);
    }
    const bool field_buildup = buildup.kind == BuildupModel::Kind::RemovalDiffusion;
    const bool collided_only = !field_lines.empty();
    double neutron_dose = 0.0;
    if (!collided_only) {
        const Result<CalcResult> outer = field_buildup
                                             ? removal_diffusion_dose(count, last_thickness_cm, interruption)
                                             : flux_kernel(stack, buildup, energy_ev);
        if (!outer) return outer.error();
        if (!neutron_coefficient) neutron_coefficient = get_dose_coefficient(Particle::Neutron, geometry, energy_ev);
        if (!*neutron_coefficient) return neutron_coefficient->error();
        neutron_dose = outer->flux * **neutron_coefficient * kPicoSievert;
    }

    std::vector<double> inner_depth(count + 1, 0.0), inner_radius(count + 1, 0.0);
    for (size_t i = 0; i < count; ++i) {
        const double t = stack.thickness_cm(i);
        inner_depth[i + 1] = inner_depth[i] + layer_states[i].neutron_xs * t;
        inner_radius[i + 1] = inner_radius[i] + t;
    }

    find_media();
    if (!prepare_photons(count, interruption)) return CalcError::interrupted();
    std::vector<double> thicknesses(count);
    for (size_t i = 0; i < count; ++i) thicknesses[i] = stack.thickness_cm(i);
    const std::span<const size_t> layer_media = std::span<const size_t>(media).first(count);
    const ShellStack shells(thicknesses, layer_media);
    std::vector<size_t> material_media;  // the first layer of each material, in layer order
    for (size_t j = 0; j < count; ++j) {
        if (layers[j].material && media[j] == j) material_media.push_back(j);
    }

    // Per layer and photon energy in ascending order, the photons born per cm³ and unit
    // neutron fluence times the dose coefficient: of the uncollided neutrons at the source
    // energy and, when moderated neutrons count, of the thermal group.
    cells.mark_steps(attenuation, material_media);
    std::vector<LayerPhotons> photons, thermal_photons;
    if (auto failure = gather_layers(count, material_media, nullptr, interruption, photons)) return *failure;
    if (moderated) {
        std::vector<Layer> kept(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(count));
        if (!kept.empty()) kept.back().thickness_cm = last_thickness_cm;
        if (auto failure = collided_only ? collided.solve(kept, field_lines, interruption)
                                         : collided.solve(kept, energy_ev, interruption)) {
            return *failure;
        }
        // Each material's photon spectrum from its layers' collided flux together (layers of
        // one material share their photons).
        std::vector<std::vector<double>> shares(count);
        for (const size_t m : material_media) {
            std::vector<size_t> of_medium;
            for (size_t j = 0; j < count; ++j) {
                if (media[j] == m) of_medium.push_back(j);
            }
            shares[m] = collided.energy_shares(of_medium);
        }
        if (auto failure = gather_layers(count, material_media, &shares, interruption, thermal_photons)) {
            return *failure;
        }
    }
    for (const size_t k : material_media) attenuation.index_energies(k, energies.size(), true);
    for (size_t k = 0; k < count; ++k) {
        if (!layers[k].material && media[k] == k) attenuation.index_energies(k, energies.size(), false);
    }

    const PhotonPaths paths{shells, layer_media, material_media, attenuation, energies, interruption};
    if (!set_outside_paths(paths, photons, thermal_photons, scratch)) return CalcError::interrupted();
    LayeredMedia layered;
    if (photon_buildup.kind == BuildupModel::Kind::Layered) {
        size_t material_count = 0, named = 0;
        for (size_t k = 0; k < count; ++k) material_count += layers[k].material ? 1 : 0;
        if (auto short_list = layered_names_cover(photon_buildup, material_count)) return *short_list;
        for (size_t k = 0; k < count; ++k) {
            const bool material = layers[k].material.has_value();
            const std::span<const NuclideFraction> fractions =
                material ? std::span<const NuclideFraction>(layer_states[media[k]].fractions)
                         : std::span<const NuclideFraction>();
            layered.material.push_back(material ? 1 : 0);
            const bool by_name = material && !photon_buildup.gp_materials.empty();
            layered.gp_material.push_back(by_name ? photon_buildup.gp_materials[named++]
                                                  : closest_gp_material(fractions));
        }
    }
    std::vector<double> sigma(count);
    std::vector<uint8_t> thermal_source(count, 0);
    for (size_t k = 0; k < count; ++k) {
        sigma[k] = layers[k].material ? layer_states[k].neutron_xs : 0.0;
        thermal_source[k] = moderated && collided.diffuses(k) && !thermal_photons[k].ids.empty();
    }
    PhotonSources sources{photons, thermal_photons, thermal_source, sigma,
        [&](size_t j, double r) {
            if (collided_only) return 0.0;
            // The neutron flux at the birth radius: τ grows linearly through the layer.
            const double tau = inner_depth[j] + layer_states[j].neutron_xs * (r - inner_radius[j]);
            // r² kept normal: below 1e-150 cm a radius is a point, and its tiny weight carries it.
            // The collided neutrons of the removal-diffusion build-up are its field's, not a factor.
            const double b = field_buildup ? 1.0 : analytic_buildup_factor(buildup, tau);
            return std::exp(-tau) * b / (kFourPi * std::max(r * r, kSmallestSquareCm2));
        },
        [&](size_t j, double r) { return collided.flux(j, r); }};
    const Result<double> secondary = carry_every_layer(paths, sources, photon_buildup, layered, scratch);
    if (!secondary) return secondary.error();
    return coupled_result(neutron_dose, *secondary, radius_cm);
}

CoupledDoseEvaluator::CoupledDoseEvaluator(std::span<const Layer> layers, std::string geometry,
                                           BuildupModel neutron_buildup, double energy_ev,
                                           SecondaryPhotonOptions options)
    : state_(std::make_unique<State>(layers, std::move(geometry), std::move(neutron_buildup), energy_ev,
                                     std::move(options))) {}

CoupledDoseEvaluator::~CoupledDoseEvaluator() = default;
CoupledDoseEvaluator::CoupledDoseEvaluator(const CoupledDoseEvaluator& other)
    : state_(std::make_unique<State>(*other.state_)) {}
CoupledDoseEvaluator& CoupledDoseEvaluator::operator=(const CoupledDoseEvaluator& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
CoupledDoseEvaluator::CoupledDoseEvaluator(CoupledDoseEvaluator&&) noexcept = default;
CoupledDoseEvaluator& CoupledDoseEvaluator::operator=(CoupledDoseEvaluator&&) noexcept = default;

Result<SecondaryGammaResult> CoupledDoseEvaluator::evaluate(size_t count, double last_thickness_cm,
                                                            const Interruption& interruption) {
    return state_->evaluate(count, last_thickness_cm, interruption);
}

Result<SecondaryGammaResult> CoupledDoseEvaluator::evaluate_collided(std::span<const SpectrumLine> lines,
                                                                     const Interruption& interruption) {
    state_->field_lines.assign(lines.begin(), lines.end());
    auto r = state_->evaluate(state_->layers.size(), state_->layers.empty() ? 0.0 : state_->layers.back().thickness_cm,
                              interruption);
    state_->field_lines.clear();
    return r;
}

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev,
                                                                  const Interruption& interruption,
                                                                  const SecondaryPhotonOptions& options) {
    if (energy_ev <= 0) return CalcError::invalid_energy(energy_ev);
    CoupledDoseEvaluator evaluator(layers, std::string(geometry), neutron_buildup, energy_ev, options);
    return evaluator.evaluate(layers.size(), layers.empty() ? 0.0 : layers.back().thickness_cm, interruption);
}

Result<SecondaryGammaResult> calculate_secondary_photon_dose_spectrum(std::span<const Layer> layers,
                                                                      std::string_view geometry,
                                                                      const BuildupModel& neutron_buildup,
                                                                      std::span<const SpectrumLine> lines,
                                                                      const Interruption& interruption,
                                                                      const SecondaryPhotonOptions& options) {
    const auto normalised = normalised_lines(lines);
    if (!normalised) return normalised.error();
    // The field is linear in its source, and the collided neutrons' photons in the field but
    // for each material's group mix, which follows the source energy: the lines of each source
    // group are solved and their photons carried together (a few dozen solves for thousands of
    // lines), beside each line's own neutron dose and photons of its uncollided neutrons.
    SecondaryPhotonOptions per_line = options;
    per_line.moderated = false;
    double neutron_dose = 0.0, secondary = 0.0, radius_cm = 0.0;
    for (const SpectrumLine& line : *normalised) {
        const auto r = calculate_secondary_photon_dose_rate(layers, geometry, neutron_buildup, line.energy_ev,
                                                            interruption, per_line);
        if (!r) return r.error();
        neutron_dose += r->neutron_dose * line.weight;
        secondary += r->secondary_photon_dose * line.weight;
        radius_cm = r->total_distance_cm;
    }
    if (options.moderated) {
        const std::vector<double> bounds = group_bounds_ev();
        std::vector<std::vector<SpectrumLine>> bands(bounds.size() - 1);
        for (const SpectrumLine& line : *normalised) {
            const Result<size_t> g = source_group(bounds, line.energy_ev);
            if (!g) return g.error();
            bands[*g].push_back(line);
        }
        for (const std::vector<SpectrumLine>& band : bands) {
            if (band.empty()) continue;
            double weight = 0.0;
            for (const SpectrumLine& line : band) weight += line.weight;
            // At the band's first line: a one-line band is that line's evaluation.
            CoupledDoseEvaluator collided(layers, std::string(geometry), neutron_buildup, band.front().energy_ev,
                                          options);
            const auto r = collided.evaluate_collided(band, interruption);
            if (!r) return r.error();
            secondary += r->secondary_photon_dose * weight;
        }
    }
    return coupled_result(neutron_dose, secondary, radius_cm);
}

}  // namespace halcyte
