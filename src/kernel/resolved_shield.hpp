// A shield resolved once per calculation: each material layer expanded to nuclide terms, each
// term pointing at one of the distinct tables the stack reads (a nuclide's removal table for
// neutrons, its element's cross-section table for photons). Every table is interpolated once
// per energy; Σ of each layer is then summed from those values exactly as layer by layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "data/tables.hpp"
#include "base/error.hpp"
#include "base/interruption.hpp"
#include "model/material.hpp"
#include "model/buildup_model.hpp"
#include "model/layer.hpp"
#include "model/source.hpp"

namespace halcyte {

inline constexpr double kAvogadro = 6.02214076e23;
inline constexpr double kBarnCm2 = 1e-24;

// One nuclide's share of a layer's Σ: (((σ · 1e-24) · w) · N_A) / A, in that order.
inline double term_macro_xs(double sigma_b, double mass_fraction, double atomic_mass_u) {
    return (((sigma_b * kBarnCm2) * mass_fraction) * kAvogadro) / atomic_mass_u;
}

class ResolvedShield {
public:
    // Polls `interruption` once per layer; once it says stop, the rest is left unresolved and
    // interrupted() is true (the shield must not be used then).
    ResolvedShield(std::span<const Layer> layers, Particle particle,
                   const Interruption& interruption = Interruption::never());
    ResolvedShield(const ResolvedShield&) = delete;
    ResolvedShield& operator=(const ResolvedShield&) = delete;

    // The stack interface of the point-kernel templates.
    size_t size() const { return layers_.size(); }
    double thickness_cm(size_t i) const { return layers_[i].thickness_cm; }
    // Σ of layer i (cm⁻¹), or the error layer_macro_xs gives: the material's, else the first
    // failing term's. The tables are read at a new energy on the first call for it, each
    // searched on from where it was last found, so ascending energies sweep each table once.
    Result<double> macro_xs(size_t i, double energy_ev) const;
    // Reads the tables at an energy given with its logarithm (std::log(energy_ev)), for a
    // caller that takes ln E anyway; macro_xs at that energy then reads nothing more.
    void read_tables_at(double energy_ev, double log_energy_ev) const;
    // For the layered build-up: whether layer i has a material, and the built-in G-P
    // material closest to its composition (worked out on the first call for the layer).
    bool has_material(size_t i) const { return layers_[i].has_material; }
    uint32_t gp_material(size_t i) const;
    bool interrupted() const { return interrupted_; }

private:
    struct Term {
        uint32_t table;
        double mass_fraction;
        double atomic_mass_u;
    };
    struct ResolvedLayer {
        double thickness_cm;
        double density_g_cm3;
        uint32_t first_term;
        uint32_t term_count;
        bool has_material;
        int32_t error;  // index into errors_, or -1
    };
    struct Table {
        const LogTable* table;  // null: no table for this name
        NuclideId nuclide;
        std::optional<double> value;  // at the energy read last; none outside the grid
        size_t hint;                  // the interval found last
    };

    CalcError lookup_error(const Table& table, double energy_ev) const;

    Particle particle_;
    // Working memory for a usual shield without a heap allocation; a larger one takes more.
    alignas(std::max_align_t) std::byte buffer_[12288];
    std::pmr::monotonic_buffer_resource memory_{buffer_, sizeof buffer_};
    std::pmr::vector<ResolvedLayer> layers_{&memory_};
    std::pmr::vector<Term> terms_{&memory_};
    mutable std::pmr::vector<Table> tables_{&memory_};
    std::vector<CalcError> errors_;
    mutable std::pmr::vector<int32_t> gp_materials_{&memory_};  // by layer, -1 until asked for
    mutable uint64_t energy_bits_ = 0;
    mutable bool read_ = false;
    bool interrupted_ = false;
};

}  // namespace halcyte
