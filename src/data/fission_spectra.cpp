// Each set reproduces ICRP-107's mean energy of the nuclide to 1e-5 (3a/2 + a²b/4), so the
// spectra and the table's mean energies are one evaluation: Cf-252's 2.306032 MeV is the table's
// 2.30603 MeV, Pu-238's 2.02099 its 2.021, Pu-240's 1.93320 its 1.9332, Pu-242's 1.96124 its
// 1.96124, U-238's 1.68813 its 1.68813.
#include "data/fission_spectra.hpp"

#include <algorithm>

namespace halcyte {
namespace {

constexpr std::string_view kMcnp =
    "Watt parameters of Cf-252 spontaneous fission, a = 1.025 MeV, b = 2.926 /MeV, as tabulated for source "
    "definitions in the MCNP manual (X-5 Monte Carlo Team, LA-UR-03-1987, 2003)";
constexpr std::string_view kLlnl =
    "Watt parameters of spontaneous fission from J. Verbeke, C. Hagmann, D. Wright, Simulation of Neutron and "
    "Gamma Ray Emission from Fission and Photofission, UCRL-AR-228518 (LLNL), Table 5 (given there as "
    "exp(-E/a') with a' = 1/a)";

constexpr double kMev = 1e6;

// In name order (the lookup relies on it).
constexpr WattShape kShapes[] = {
    {"Cf-252", 1.025 * kMev, 2.926 / kMev, kMcnp},
    {"Pu-238", kMev / 1.17948, 4.16933 / kMev, kLlnl},
    {"Pu-240", kMev / 1.25797, 4.68927 / kMev, kLlnl},
    {"Pu-242", kMev / 1.22078, 4.36668 / kMev, kLlnl},
    {"U-238", kMev / 1.54245, 6.81057 / kMev, kLlnl},
};

}  // namespace

std::span<const WattShape> watt_shapes() { return kShapes; }

std::optional<WattShape> watt_shape(std::string_view nuclide) {
    const auto it = std::lower_bound(std::begin(kShapes), std::end(kShapes), nuclide,
                                     [](const WattShape& s, std::string_view name) { return s.nuclide < name; });
    if (it == std::end(kShapes) || it->nuclide != nuclide) return std::nullopt;
    return *it;
}

}  // namespace halcyte
