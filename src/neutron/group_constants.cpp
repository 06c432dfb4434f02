#include "neutron/group_constants.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "data/group_data.hpp"
#include "data/tables.hpp"
#include "kernel/resolved_shield.hpp"
#include "base/text.hpp"

namespace halcyte {
namespace {

// Fine group of the table → working group: the thermal groups as they are.
size_t merged_index(size_t fine, size_t merge, size_t thermal) {
    return fine < thermal ? fine : thermal + (fine - thermal) / merge;
}

// Where group g's up-scatters begin in the table's upper triangle, row by row.
size_t upper_row(size_t g, size_t groups) { return g * (groups - 1) - g * (g - 1) / 2; }

bool is_hydrogen_like(const std::string& nuclide) {
    const std::string element = nuclide_to_element(nuclide);
    return element == "H" || element == "n";
}

}  // namespace

double asymptotic_diffusion_cm(double transport_per_cm, double absorption_per_cm) {
    if (!(transport_per_cm > 0)) return 0.0;
    const double c = 1.0 - absorption_per_cm / transport_per_cm;
    if (!(c > 0 && c < 1)) return 1.0 / (3.0 * transport_per_cm);
    // c/(2x) ln((1 + x)/(1 - x)) rises from c at x = 0 to infinity at x = 1.
    double lo = 0.0, hi = 1.0;
    for (int k = 0; k < 60; ++k) {
        const double x = 0.5 * (lo + hi);
        const double f = c / (2.0 * x) * std::log1p(2.0 * x / (1.0 - x)) - 1.0;
        (f > 0 ? hi : lo) = x;
    }
    const double kappa = 0.5 * (lo + hi) * transport_per_cm;
    return absorption_per_cm / (kappa * kappa);
}

size_t thermal_group_count() {
    const auto fine = group_tables().bounds_ev();
    size_t count = 0;
    while (count + 1 < fine.size() && fine[count + 1] <= kThermalTopEv * (1 + 1e-9)) ++count;
    return std::max<size_t>(count, 1);
}

std::vector<AveragingNode> group_averaging_nodes(double lo_ev, double hi_ev, bool thermal, size_t points) {
    constexpr double kThermalKt = 8.617333262e-5 * 293.6;  // eV
    const double lo = thermal ? std::min(std::max(lo_ev, kThermalKt / 20.0), hi_ev) : lo_ev;
    const double du = std::log(hi_ev / lo);
    std::vector<AveragingNode> out(points);
    double sum = 0.0;
    for (size_t k = 0; k < points; ++k) {
        const double e = lo * std::exp(du * (static_cast<double>(k) + 0.5) / static_cast<double>(points));
        const double x = e / kThermalKt;
        out[k] = {e, thermal ? x * x * std::exp(-x) : 1.0};  // a Maxwellian flux per unit lethargy
        sum += out[k].weight;
    }
    for (AveragingNode& node : out) node.weight /= sum;
    return out;
}

std::vector<double> group_bounds_ev(size_t merge) {
    const auto fine = group_tables().bounds_ev();
    std::vector<double> out;
    if (fine.size() < 2) return out;
    const size_t thermal = thermal_group_count();
    for (size_t g = 0; g <= thermal; ++g) out.push_back(fine[g]);
    for (size_t g = thermal + merge; g < fine.size(); g += merge) out.push_back(fine[g]);
    if (out.back() != fine.back()) out.push_back(fine.back());
    return out;
}

Result<size_t> source_group(std::span<const double> bounds_ev, double energy_ev) {
    if (!(energy_ev >= bounds_ev.front() && energy_ev <= bounds_ev.back())) {
        return CalcError::make(CalcError::Kind::InvalidBuildup, 0, 0, 0,
                               "BuildupModel.removal_diffusion covers source energies from " +
                                   plain(bounds_ev.front()) + " to " + plain(bounds_ev.back()) + " eV, not " +
                                   plain(energy_ev) + " eV");
    }
    const auto above = std::upper_bound(bounds_ev.begin(), bounds_ev.end(), energy_ev);
    const size_t g = static_cast<size_t>(above - bounds_ev.begin()) - 1;
    return std::min(g, bounds_ev.size() - 2);
}

Result<MaterialGroups> material_groups(std::span<const NuclideFraction> mass_fractions, double density_g_cm3,
                                       size_t merge) {
    const GroupSet& table = group_tables();
    const size_t fine_groups = table.groups();
    const auto fine_bounds = table.bounds_ev();
    const size_t groups = group_bounds_ev(merge).size() - 1;
    const size_t thermal = thermal_group_count();
    const auto merged = [&](size_t fine) { return merged_index(fine, merge, thermal); };
    // Lethargy widths: each fine group's share of its working group.
    std::vector<double> share(fine_groups, 1.0), width(groups, 0.0);
    for (size_t f = thermal; f < fine_groups; ++f) {
        share[f] = std::log(fine_bounds[f + 1] / fine_bounds[f]);
        width[merged(f)] += share[f];
    }
    for (size_t f = thermal; f < fine_groups; ++f) share[f] /= width[merged(f)];

    MaterialGroups out;
    out.groups = groups;
    out.thermal_groups = thermal;
    const size_t triangle = groups * (groups + 1) / 2;
    std::vector<double> transport(groups, 0.0);
    out.transfer_per_cm.assign(triangle, 0.0);
    out.upscatter_per_cm.assign(thermal * thermal, 0.0);
    for (const NuclideFraction& fraction : mass_fractions) {
        const auto record = table.find(fraction.nuclide);
        if (!record) return CalcError::data_load("no group constants for " + fraction.nuclide);
        const Result<double> mass = atomic_mass(fraction.nuclide);
        if (!mass) return mass.error();
        NuclideGroupPart part;
        part.nuclide = fraction.nuclide;
        part.atoms_per_b_cm = density_g_cm3 * fraction.fraction * kAvogadro / *mass * kBarnCm2;
        part.hydrogen_like = is_hydrogen_like(fraction.nuclide);
        part.fine_transport_b = record->transport_b;
        part.fine_forward_b = record->forward_b;
        part.fine_transfer_b = record->transfer_b;
        part.fine_upscatter_b = record->upscatter_b;
        part.merge = merge;
        part.thermal = thermal;
        if (const auto id = find_nuclide(fraction.nuclide)) {
            if (const auto index = nuclide_tables()[*id].removal) part.removal_table = &removal_table_at(*index);
        }
        part.transport_b.assign(groups, 0.0);
        part.forward_b.assign(groups, 0.0);
        part.transfer_b.assign(triangle, 0.0);
        for (size_t f = 0; f < fine_groups; ++f) {
            const size_t g = merged(f);
            part.transport_b[g] += share[f] * record->transport_b[f];
            part.forward_b[g] += share[f] * record->forward_b[f];
            for (size_t t = 0; t <= f; ++t) {
                part.transfer_b[triangle_index(g, merged(t))] += share[f] * record->transfer_b[triangle_index(f, t)];
            }
        }
        for (size_t g = 0; g < groups; ++g) transport[g] += part.atoms_per_b_cm * part.transport_b[g];
        for (size_t k = 0; k < triangle; ++k) out.transfer_per_cm[k] += part.atoms_per_b_cm * part.transfer_b[k];
        for (size_t f = 0; f < thermal; ++f) {
            for (size_t t = f + 1; t < thermal; ++t) {
                out.upscatter_per_cm[f * thermal + t] +=
                    part.atoms_per_b_cm * record->upscatter_b[upper_row(f, fine_groups) + (t - f - 1)];
            }
        }
        out.parts.push_back(std::move(part));
    }
    out.diffusion_cm.assign(groups, 0.0);
    out.removal_per_cm.assign(groups, 0.0);
    for (size_t g = 0; g < groups; ++g) {
        out.diffusion_cm[g] = transport[g] > 0 ? 1.0 / (3.0 * transport[g]) : 0.0;
        out.removal_per_cm[g] = std::max(transport[g] - out.transfer_per_cm[triangle_index(g, g)], 0.0);
    }
    out.thermal_absorption_per_cm.assign(thermal, 0.0);
    for (size_t g = 0; g < thermal; ++g) {
        // Absorption: what the transport leaves after scattering to any group.
        double scattered = 0.0;
        for (size_t to = 0; to <= g; ++to) scattered += out.transfer_per_cm[triangle_index(g, to)];
        for (size_t to = g + 1; to < thermal; ++to) scattered += out.upscatter(g, to);
        out.thermal_absorption_per_cm[g] = std::max(transport[g] - scattered, 0.0);
        out.diffusion_cm[g] = asymptotic_diffusion_cm(transport[g], out.thermal_absorption_per_cm[g]);
    }
    return out;
}

Result<std::vector<double>> first_collision_fractions(const MaterialGroups& material, double energy_ev) {
    std::vector<double> row(material.groups, 0.0);
    const auto fine_bounds = group_tables().bounds_ev();
    const Result<size_t> fine_group = source_group(fine_bounds, energy_ev);
    if (!fine_group) return fine_group.error();
    const size_t f0 = *fine_group;
    double total = 0.0;
    const double log_energy = std::log(energy_ev);
    for (const NuclideGroupPart& part : material.parts) {
        std::optional<double> sigma;
        if (part.removal_table) sigma = part.removal_table->at(energy_ev, log_energy, part.hint);
        if (!sigma) {
            const Result<double> error = get_removal_cross_section(part.nuclide, energy_ev);
            if (!error) return error.error();
            sigma = *error;
        }
        const double rate = part.atoms_per_b_cm * *sigma;
        // The table's own (finest) group of the line: the first collision depends on where in
        // a working group the line lies, the later groups' diffusion much less.
        const double forward = part.hydrogen_like ? part.fine_forward_b[f0] : 0.0;
        const double removal_b = part.fine_transport_b[f0] + forward;
        total += rate;
        if (!(removal_b > 0) || !(rate > 0)) continue;
        for (size_t to = 0; to <= f0; ++to) {
            double into = part.fine_transfer_b[triangle_index(f0, to)];
            if (to == f0) into += forward;
            row[merged_index(to, part.merge, part.thermal)] += rate * std::max(into, 0.0) / removal_b;
        }
        const size_t fine_groups = fine_bounds.size() - 1;
        for (size_t to = f0 + 1; to < part.thermal; ++to) {
            const double into = part.fine_upscatter_b[upper_row(f0, fine_groups) + (to - f0 - 1)];
            row[to] += rate * std::max(into, 0.0) / removal_b;
        }
    }
    if (total > 0) {
        for (double& v : row) v /= total;
    }
    return row;
}

}  // namespace halcyte
