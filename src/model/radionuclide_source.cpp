#include "model/radionuclide_source.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/suggestion.hpp"
#include "base/text.hpp"
#include "data/fission_spectra.hpp"
#include "data/radionuclide_data.hpp"
#include "data/tables.hpp"
#include "model/spectrum_density.hpp"

namespace halcyte {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "m", "n", or the "_m1", "_m2" of nuclear-data libraries; empty for the ground state.
std::optional<std::string_view> isomer_suffix(std::string_view text) {
    if (text.empty()) return "";
    if (text == "m" || text == "_m1" || text == "m1") return "m";
    if (text == "n" || text == "_m2" || text == "m2") return "n";
    return std::nullopt;
}

std::string_view leading(std::string_view text, bool (*accept)(char)) {
    size_t n = 0;
    while (n < text.size() && accept(text[n])) ++n;
    return text.substr(0, n);
}

CalcError unknown_nuclide(std::string_view text) {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        const RadionuclideSet& set = radionuclides();
        for (size_t i = 0; i < set.size(); ++i) all.push_back(set.at(i).name);
        return all;
    }();
    const auto close = closest_name(text, names);
    return CalcError::invalid_source("unknown radionuclide " + quoted(text) +
                                     (close ? " (did you mean " + quoted(*close) + "?)" : std::string()));
}

double lowest_energy(const TableSet& set) {
    double lowest = 0.0;
    for (size_t i = 0; i < set.size(); ++i) lowest = std::max(lowest, set.at(i).energies.front());
    return lowest;
}

struct Contribution {
    size_t nuclide;
    double activity_bq;
};

// The listed nuclides and, in equilibrium, their short-lived progeny, by nuclide.
Result<std::vector<Contribution>> contributions(std::span<const NuclideActivity> activities, Progeny progeny) {
    const RadionuclideSet& set = radionuclides();
    std::vector<Contribution> out;
    for (size_t k = 0; k < activities.size(); ++k) {
        const NuclideActivity& a = activities[k];
        const auto name = canonical_nuclide_name(a.name);
        const auto index = name ? set.index_of(*name) : std::nullopt;
        if (!index) return unknown_nuclide(a.name);
        if (!(a.activity_bq >= 0) || !std::isfinite(a.activity_bq)) {
            return CalcError::invalid_source("the activity of " + std::string(set.at(*index).name) + " is " +
                                             plain(a.activity_bq) + " Bq (must be finite and >= 0)");
        }
        out.push_back({*index, a.activity_bq});
    }
    if (progeny == Progeny::Equilibrium) {
        const size_t listed = out.size();
        for (size_t k = 0; k < listed; ++k) {
            const Contribution head = out[k];
            const double limit_s = std::min(kShortLivedFraction * set.at(head.nuclide).half_life_s, kShortLivedLimitS);
            std::vector<std::pair<size_t, double>> pending{{head.nuclide, head.activity_bq}};
            while (!pending.empty()) {
                const auto [parent, activity] = pending.back();
                pending.pop_back();
                for (const ProgenyLink& link : set.at(parent).progeny) {
                    const auto child = static_cast<size_t>(link.nuclide);
                    if (!(set.at(child).half_life_s < limit_s)) continue;
                    for (size_t j = 0; j < listed; ++j) {
                        if (out[j].nuclide == child) {
                            return CalcError::invalid_source(
                                std::string(set.at(child).name) + " is listed and is also in equilibrium with " +
                                std::string(set.at(head.nuclide).name) +
                                "; an inventory that lists its progeny takes progeny='none'");
                        }
                    }
                    const double a = activity * link.branching_fraction;
                    out.push_back({child, a});
                    pending.emplace_back(child, a);
                }
            }
        }
    }
    return out;
}

// Sorted runs of lines merged pairwise into one ascending list.
std::vector<SpectrumLine> merge_runs(std::vector<SpectrumLine> lines, std::vector<size_t> starts) {
    std::vector<SpectrumLine> buffer(lines.size());
    const auto by_energy = [](const SpectrumLine& a, const SpectrumLine& b) { return a.energy_ev < b.energy_ev; };
    starts.push_back(lines.size());
    while (starts.size() > 2) {
        std::vector<size_t> merged{0};
        for (size_t r = 0; r + 1 < starts.size(); r += 2) {
            const size_t begin = starts[r], middle = starts[r + 1];
            const size_t end = r + 2 < starts.size() ? starts[r + 2] : middle;
            std::merge(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(middle),
                       lines.begin() + static_cast<std::ptrdiff_t>(middle), lines.begin() + static_cast<std::ptrdiff_t>(end),
                       buffer.begin() + static_cast<std::ptrdiff_t>(begin), by_energy);
            merged.push_back(end);
        }
        lines.swap(buffer);
        starts = std::move(merged);
    }
    return lines;
}

// The spontaneous-fission neutron spectrum of a nuclide whose neutrons have mean energy mean_ev,
// as lines whose weights sum to 1: its evaluated Watt shape, else a Maxwellian of that mean.
Result<std::vector<SpectrumLine>> fission_neutron_shape(std::string_view nuclide, double mean_ev) {
    const auto watt = watt_shape(nuclide);
    Result<EnergySpec> spectrum = watt ? watt_spectrum(watt->a_ev, watt->b_per_ev) : maxwellian_spectrum(mean_ev / 1.5);
    if (!spectrum) return spectrum.error();
    std::vector<SpectrumLine> lines = std::move(spectrum->lines);
    double total = 0.0;
    for (const SpectrumLine& line : lines) total += line.weight;
    for (SpectrumLine& line : lines) line.weight /= total;
    return lines;
}

std::string nuclide_list(std::span<const NuclideActivity> activities) {
    std::string text;
    for (size_t k = 0; k < activities.size(); ++k) {
        if (k) text += k + 1 == activities.size() ? " and " : ", ";
        text += *canonical_nuclide_name(activities[k].name);
    }
    return text;
}

}  // namespace

std::optional<std::string> canonical_nuclide_name(std::string_view text) {
    std::string_view symbol, mass, rest;
    if (!text.empty() && is_digit(text.front())) {  // "60Co", "137mBa"
        mass = leading(text, is_digit);
        std::string_view after = text.substr(mass.size());
        std::string_view state;
        if (!after.empty() && (after.front() == 'm' || after.front() == 'n') && after.size() > 1 &&
            is_upper(after[1])) {
            state = after.substr(0, 1);
            after.remove_prefix(1);
        }
        if (after.empty() || !is_upper(after.front())) return std::nullopt;
        symbol = after.substr(0, 1 + leading(after.substr(1), is_lower).size());
        if (symbol.size() != after.size() || symbol.size() > 2) return std::nullopt;
        rest = state;
    } else {  // "Co60", "Co-60", "Am242m", "Am-242m"
        if (text.empty() || !is_upper(text.front())) return std::nullopt;
        symbol = text.substr(0, 1 + leading(text.substr(1), is_lower).size());
        if (symbol.size() > 2) return std::nullopt;
        std::string_view after = text.substr(symbol.size());
        if (!after.empty() && after.front() == '-') after.remove_prefix(1);
        mass = leading(after, is_digit);
        rest = after.substr(mass.size());
    }
    const auto state = isomer_suffix(rest);
    if (mass.empty() || mass.size() > 3 || mass.front() == '0' || !state) return std::nullopt;
    return std::string(symbol) + "-" + std::string(mass) + std::string(*state);
}

double default_min_energy_ev(Particle particle) {
    static const double photon = [] {
        double lowest = std::max(lowest_energy(photon_dose_tables()), lowest_energy(photon_xs_tables()));
        const GpSet& gp = gp_buildup_tables();
        for (size_t i = 0; i < gp.size(); ++i) lowest = std::max(lowest, gp.at(i).energies.front());
        return lowest;
    }();
    static const double neutron = std::max(lowest_energy(neutron_dose_tables()), lowest_energy(neutron_removal_tables()));
    return particle == Particle::Photon ? photon : neutron;
}

Result<Source> radionuclide_source(std::span<const NuclideActivity> activities, Particle particle, Progeny progeny,
                                   double min_energy_ev) {
    if (!(min_energy_ev >= 0) || !std::isfinite(min_energy_ev)) {
        return CalcError::invalid_source("min_energy_ev is " + plain(min_energy_ev) + " (must be finite and >= 0)");
    }
    if (activities.empty()) return CalcError::invalid_source("no radionuclides given");
    auto parts = contributions(activities, progeny);
    if (!parts) return parts.error();
    const RadionuclideSet& set = radionuclides();
    if (std::none_of(parts->begin(), parts->end(), [](const Contribution& c) { return c.activity_bq > 0; })) {
        return CalcError::invalid_source("no positive activity among " + nuclide_list(activities));
    }
    std::vector<SpectrumLine> lines;
    std::vector<size_t> starts;
    size_t total = 0;
    for (const Contribution& c : *parts) total += set.at(c.nuclide).lines(particle).size();
    lines.reserve(total);
    for (const Contribution& c : *parts) {
        if (!(c.activity_bq > 0)) continue;
        const auto emitted = set.at(c.nuclide).lines(particle);
        if (emitted.empty()) continue;
        if (particle == Particle::Photon) {
            starts.push_back(lines.size());
            for (const DecayLine& line : emitted) lines.push_back({line.energy_ev, c.activity_bq * line.per_decay});
            continue;
        }
        // A neutron line is the mean energy and yield of the nuclide's fission spectrum.
        for (const DecayLine& line : emitted) {
            const auto shape = fission_neutron_shape(set.at(c.nuclide).name, line.energy_ev);
            if (!shape) return shape.error();
            starts.push_back(lines.size());
            const double rate = c.activity_bq * line.per_decay;
            for (const SpectrumLine& bin : *shape) lines.push_back({bin.energy_ev, rate * bin.weight});
        }
    }
    const char* particles = particle == Particle::Photon ? "photons" : "neutrons";
    if (lines.empty()) {
        return CalcError::invalid_source(nuclide_list(activities) +
                                         (progeny == Progeny::Equilibrium ? " (with progeny in equilibrium)" : "") +
                                         (activities.size() > 1 ? " emit no " : " emits no ") + particles +
                                         " in ICRP-107");
    }
    lines = merge_runs(std::move(lines), std::move(starts));
    Source source;
    source.particle = particle;
    std::vector<SpectrumLine> kept;
    kept.reserve(lines.size());
    double energy_total = 0.0, last_dropped_ev = 0.0;
    for (const SpectrumLine& line : lines) {
        energy_total += line.energy_ev * line.weight;
        if (line.energy_ev < min_energy_ev) {
            if (source.dropped.count == 0 || line.energy_ev != last_dropped_ev) source.dropped.count += 1;
            last_dropped_ev = line.energy_ev;
            source.dropped.particles_per_s += line.weight;
            source.dropped.energy_ev_per_s += line.energy_ev * line.weight;
        } else if (!kept.empty() && kept.back().energy_ev == line.energy_ev) {
            kept.back().weight += line.weight;
        } else {
            kept.push_back(line);
        }
    }
    if (kept.empty()) {
        return CalcError::invalid_source("all " + std::to_string(source.dropped.count) + " " + particles +
                                         " lines of " + nuclide_list(activities) + " lie below min_energy_ev " +
                                         plain(min_energy_ev) + " eV");
    }
    source.dropped.energy_fraction = source.dropped.energy_ev_per_s / energy_total;
    for (const SpectrumLine& line : kept) source.emission_rate_per_s += line.weight;
    source.energy = EnergySpec::spectrum(std::move(kept));
    return source;
}

}  // namespace halcyte
