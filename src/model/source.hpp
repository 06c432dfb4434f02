// A source: its particle and its energies (one, or weighted lines).
#pragma once

#include <vector>

#include "base/particle.hpp"

namespace halcyte {

struct SpectrumLine {
    double energy_ev;
    double weight;
};

// One energy, or an ordered list of weighted lines (weights normalised by the calculations).
struct EnergySpec {
    bool is_mono = true;
    double energy_ev = 0.0;
    std::vector<SpectrumLine> lines;

    static EnergySpec mono(double energy_ev) { return {true, energy_ev, {}}; }
    static EnergySpec spectrum(std::vector<SpectrumLine> lines) { return {false, 0.0, std::move(lines)}; }
    // The mono energy, or the largest line energy (0 for an empty spectrum).
    double max_energy_ev() const;
};

// What a source made from activities left out: its lines below the lowest energy kept.
struct DroppedLines {
    size_t count = 0;
    double particles_per_s = 0.0;
    double energy_ev_per_s = 0.0;
    double energy_fraction = 0.0;  // of all the energy its nuclides emit as this particle
};

struct Source {
    EnergySpec energy;
    Particle particle = Particle::Neutron;
    // Particles per second of a source made from activities (its lines' weights are their
    // rates and sum to it); 0 for a source per source particle.
    double emission_rate_per_s = 0.0;
    DroppedLines dropped;
};

}  // namespace halcyte
