// The coupled neutron to secondary-photon dose at the outer surface of the stack.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/interruption.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"

namespace halcyte {

// What the coupled dose counts beyond the photons of the uncollided neutrons, carried to the
// detector uncollided.
struct SecondaryPhotonOptions {
    // Adds the photons of collided neutrons: the multigroup removal-diffusion field of the stack
    // at the source energy (collided_source.hpp), every group's inelastic and capture photons
    // (each group's production at one energy, collided_source.hpp, mixed per material by the
    // groups' shares of its collided flux) a second photon source carried to the detector by the
    // same shell integral. A spectrum's field is solved once per source group.
    bool moderated = false;
    // Scattered photons: the density of every birth radius of the shell integral is weighted
    // by B(e, P_radial), the build-up of the photon energy e over the radial optical path from
    // the birth radius to the outer surface (ans643 coefficients at e kept within their
    // 15 keV to 15 MeV table). Kind None leaves the photons uncollided.
    BuildupModel photon_buildup;
};

struct SecondaryGammaResult {
    double neutron_dose = 0.0;           // uncollided neutron dose, Sv per source neutron
    double secondary_photon_dose = 0.0;  // Sv per source neutron
    double total_dose = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;
};

// Every material layer is a source of the photons its nuclides emit at the source neutron
// energy, spread through the layer as the uncollided neutron flux e^(-τ(r)) B(τ(r)) / (4π r²)
// is (τ linear through the layer). The photons reach the detector, a point on the outer
// surface, uncollided: e^(-P) / (4π d²) integrated over the birth radius and the birth sphere,
// P the photon path through every layer the segment crosses (shell_transport.hpp).
// `options` adds what SecondaryPhotonOptions describes; the defaults add nothing.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev,
                                                                  const Interruption& interruption = {},
                                                                  const SecondaryPhotonOptions& options = {});

// The same for a spectrum: each line's doses weighted by its share of the weights' sum (the
// weights normalised to one source neutron, as the point kernel's spectra are); the lines are
// computed in list order and the first that fails is reported.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_spectrum(std::span<const Layer> layers,
                                                                      std::string_view geometry,
                                                                      const BuildupModel& neutron_buildup,
                                                                      std::span<const SpectrumLine> lines,
                                                                      const Interruption& interruption = {},
                                                                      const SecondaryPhotonOptions& options = {});

// The coupled dose for truncations of one shield, as the weight-window planner needs it
// for a thousand radii: evaluate(count, last_thickness_cm) equals, bit for bit,
// calculate_secondary_photon_dose_rate on a copy of the first `count` layers whose last
// layer is given the thickness `last_thickness_cm`, with the same error in the same case
// (a layer beyond `count` is never looked at). A count above the number of layers is
// taken as all of them. What does not depend on the truncation is remembered between
// evaluations: per layer the resolved fractions and atom densities, Σ(E), the emitted
// photons; per material and photon energy μ(e); per photon energy the dose coefficient.
class CoupledDoseEvaluator {
public:
    CoupledDoseEvaluator(std::span<const Layer> layers, std::string geometry, BuildupModel neutron_buildup,
                         double energy_ev, SecondaryPhotonOptions options = {});
    ~CoupledDoseEvaluator();
    CoupledDoseEvaluator(const CoupledDoseEvaluator& other);
    CoupledDoseEvaluator& operator=(const CoupledDoseEvaluator& other);
    CoupledDoseEvaluator(CoupledDoseEvaluator&&) noexcept;
    CoupledDoseEvaluator& operator=(CoupledDoseEvaluator&&) noexcept;

    // Polls `interruption` once per source layer.
    Result<SecondaryGammaResult> evaluate(size_t count, double last_thickness_cm,
                                          const Interruption& interruption = {});

    // Only the photons of the collided neutrons (options.moderated) of the field of `lines`
    // together, through all layers; the neutron dose is left 0. A spectrum's collided photons in
    // one solve.
    Result<SecondaryGammaResult> evaluate_collided(std::span<const SpectrumLine> lines,
                                                   const Interruption& interruption = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halcyte
