// The photon attenuation coefficients μ of the media of a stack, remembered per medium and
// photon energy id, with each element's cross-section table searched on from the energy before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interpolation.hpp"
#include "coupled/photon_energies.hpp"
#include "data/nuclide_data.hpp"

namespace halcyte {

// A remembered μ: pending until computed, then a value or a failure.
struct Memo {
    enum class State : uint8_t { Pending, Value, Failed };
    double value = 0.0;
    State state = State::Pending;
    bool ok() const { return state == State::Value; }
};

// An element's photon cross-section table (the module's, its logarithms taken once), searched
// on from the interval found last.
struct ElementTable {
    std::string symbol;
    const LogTable* table = nullptr;
    size_t hint = SIZE_MAX;
    std::vector<std::pair<double, double>> edges_ev;  // its absorption edges, (lower end, upper end)
};

class PhotonAttenuation {
public:
    // Media are named by the index of their first layer, below `layer_count`.
    explicit PhotonAttenuation(size_t layer_count) : media_(layer_count) {}

    // Prepares a material medium from its mass fractions (once; later calls do nothing).
    void prepare(size_t medium, std::span<const NuclideFraction> fractions, double density_g_cm3);
    // Sizes the remembered μ of a medium for every photon energy met; a void's μ is 0.
    void index_energies(size_t medium, size_t energy_count, bool material);

    // μ of a prepared medium at the photon energy of that id, computed when first asked for.
    Memo at(size_t medium, uint32_t id, PhotonEnergies& energies) {
        Memo& m = media_[medium].mu[id];
        if (m.state == Memo::State::Pending) m = compute(medium, id, energies);
        return m;
    }
    // The error of the μ of a material medium at a line energy, none when it has a value:
    // computed only where some element table does not cover the energy.
    std::optional<CalcError> line_error(size_t medium, double energy_ev) const;

    // The elements with a photon table in a medium, and their absorption edges.
    std::span<const size_t> step_elements(size_t medium) const { return media_[medium].step_elements; }
    std::span<const std::pair<double, double>> edges_ev(size_t element) const { return elements_[element].edges_ev; }

private:
    // One nuclide's share of a medium's μ.
    struct Term {
        size_t element;  // index into the medium's element list
        double mass_fraction;
        double atomic_mass_u;
    };
    struct Medium {
        bool ready = false;
        std::vector<NuclideFraction> fractions;
        double density_g_cm3 = 0.0;
        // When some term cannot be prepared, μ is computed the plain way from the fractions,
        // which then also yields the error the plain computation reports.
        bool plain = false;
        std::vector<size_t> elements;  // indices into elements_
        std::vector<Term> terms;
        std::vector<size_t> step_elements;  // every element with a photon table, plain or not
        std::vector<Memo> mu;               // by photon energy id
    };

    size_t element_index(std::string_view symbol);
    // Whether every element table of the medium's μ has a value at that energy.
    bool tables_cover(const Medium& medium, double energy_ev) const;
    Memo compute(size_t medium, uint32_t id, PhotonEnergies& energies);

    std::vector<Medium> media_;
    std::vector<ElementTable> elements_;
    std::vector<double> sigma_scratch_;
};

}  // namespace halcyte
