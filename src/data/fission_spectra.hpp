// The shapes of the spontaneous-fission neutron spectra: Watt parameters where an evaluation
// gives them, each with its citation. The table's neutron line of a nuclide (ICRP-107) gives the
// mean energy and the neutrons per decay; the shape spreads that yield over energy.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace halcyte {

// χ(E) ∝ exp(-E/a) sinh(√(b E)), whose mean energy is 3a/2 + a²b/4.
struct WattShape {
    std::string_view nuclide;  // as the radionuclide table names it: "Cf-252"
    double a_ev;
    double b_per_ev;
    std::string_view citation;
};

// Every nuclide with evaluated Watt parameters, in name order.
std::span<const WattShape> watt_shapes();
// The Watt parameters of a nuclide; none where no evaluation is at hand (the spectrum is then a
// Maxwellian of the table's mean energy).
std::optional<WattShape> watt_shape(std::string_view nuclide);

}  // namespace halcyte
