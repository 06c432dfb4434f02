// The built-in table sets, read in place from the embedded blobs, and their lookups.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/interpolation.hpp"
#include "data/nuclide_data.hpp"
#include "base/particle.hpp"

namespace halcyte {

struct EnergyTable {
    std::string_view name;
    std::span<const double> energies;
    std::span<const double> values;
};

// A set of EnergyTable records sorted by name in byte order.
class TableSet {
public:
    TableSet(const unsigned char* begin, const unsigned char* end);
    size_t size() const { return count_; }
    EnergyTable at(size_t index) const;
    // Exact byte-wise match of the whole name.
    std::optional<EnergyTable> find(std::string_view name) const;
    std::optional<size_t> index_of(std::string_view name) const;

private:
    const unsigned char* records_ = nullptr;
    const double* pool_ = nullptr;
    size_t count_ = 0;
};

const TableSet& photon_dose_tables();
const TableSet& neutron_dose_tables();
const TableSet& photon_xs_tables();
const TableSet& neutron_removal_tables();

// G-P build-up coefficients of one material: per energy (eV) a row of b, c, a, Xk, d
// and a row of their slopes in ln E; the K-edge energy inside the grid, or 0.
struct GpTable {
    std::string_view name;
    std::span<const double> energies;
    std::span<const double> coefficients;
    std::span<const double> slopes;
    double k_edge_ev = 0.0;
};

// The G-P coefficient set, records sorted by name in byte order.
class GpSet {
public:
    GpSet(const unsigned char* begin, const unsigned char* end);
    size_t size() const { return count_; }
    GpTable at(size_t index) const;
    std::optional<GpTable> find(std::string_view name) const;

private:
    const struct GpRecord* records_ = nullptr;
    const double* pool_ = nullptr;
    size_t count_ = 0;
};

const GpSet& gp_buildup_tables();

// Fluence-to-effective-dose coefficient, pSv cm²; the geometry is upper-cased first.
Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev);
// Neutron removal cross-section of a nuclide, barns.
Result<double> get_removal_cross_section(std::string_view nuclide, double energy_ev);
// Photon cross-section of an element without coherent scattering, barns per atom.
Result<double> get_photon_removal_xs(std::string_view element, double energy_ev);

// ---- by id, for the hot path: each table's log columns are taken on its first use ----

// Where a nuclide's tables are: its removal table and its element's photon table, as indices
// into neutron_removal_tables() and photon_xs_tables(); and the element its photon lookup is
// named by (nuclide_to_element of its name).
struct NuclideTables {
    std::optional<size_t> removal;
    std::optional<size_t> photon;
    std::string element;
};
// Indexed by nuclide id.
std::span<const NuclideTables> nuclide_tables();
const LogTable& removal_table_at(size_t index);
// The photon cross-section table of the nuclide's element, as an index into
// photon_xs_tables(); none when that element has no table.
std::optional<size_t> photon_table_index(NuclideId nuclide);
const LogTable& photon_table(size_t index);
// The element the nuclide's photon lookup is named by (nuclide_to_element of its name).
std::string_view photon_element(NuclideId nuclide);
// The error of a lookup of `name` outside its table's grid.
CalcError outside_table(std::string_view name, double energy_ev, const LogTable& table);

// The dose-coefficient table of a particle and geometry (upper-cased first), or UnknownGeometry.
Result<const LogTable*> dose_table(Particle particle, std::string_view geometry);
// The error of a dose lookup outside the table's grid, naming particle, "dose" and geometry.
CalcError dose_outside_table(Particle particle, std::string_view geometry, double energy_ev,
                             const LogTable& table);

// The dose coefficients of one particle and geometry through a calculation: the table found
// once, each lookup searched on from the one before and allocation-free (an error's name is
// built only for the error). The geometry text must outlive the lookup.
class DoseLookup {
public:
    DoseLookup(Particle particle, std::string_view geometry)
        : particle_(particle), geometry_(geometry), table_(dose_table(particle, geometry)) {}
    Result<double> at(double energy_ev) const { return at(energy_ev, std::log(energy_ev)); }
    // log_energy_ev is std::log(energy_ev).
    Result<double> at(double energy_ev, double log_energy_ev) const {
        if (!table_) return table_.error();
        if (const auto v = (*table_)->at(energy_ev, log_energy_ev, hint_)) return *v;
        return dose_outside_table(particle_, geometry_, energy_ev, **table_);
    }

private:
    Particle particle_;
    std::string_view geometry_;
    Result<const LogTable*> table_;
    mutable size_t hint_ = SIZE_MAX;
};

// Secondary-photon production data.
struct PhotonSpectrum {
    double incident_energy_ev;
    std::span<const double> energies;
    std::span<const double> probabilities;
};

struct ContinuumReaction {
    std::span<const double> grid;
    std::span<const double> cross_section;
    size_t first_spectrum;
    size_t spectrum_count;
};

struct GammaLine {
    double photon_energy_ev;
    std::span<const double> cross_section;  // on the nuclide's line grid
};

class GammaNuclide {
public:
    std::string_view name() const;
    std::span<const double> line_grid() const;
    size_t line_count() const;
    GammaLine line(size_t index) const;
    size_t reaction_count() const;
    ContinuumReaction reaction(size_t index) const;
    PhotonSpectrum spectrum(const ContinuumReaction& reaction, size_t index) const;

private:
    friend class GammaSet;
    const struct GammaNuclideRecord* record_ = nullptr;
    const class GammaSet* set_ = nullptr;
};

class GammaSet {
public:
    GammaSet(const unsigned char* begin, const unsigned char* end);
    size_t size() const { return nuclide_count_; }
    GammaNuclide at(size_t index) const;
    std::optional<GammaNuclide> find(std::string_view name) const;

private:
    friend class GammaNuclide;
    const struct GammaNuclideRecord* nuclides_ = nullptr;
    const struct GammaLineRecord* lines_ = nullptr;
    const struct ContinuumRecord* reactions_ = nullptr;
    const struct SpectrumRecord* spectra_ = nullptr;
    const double* pool_ = nullptr;
    size_t nuclide_count_ = 0;
};

const GammaSet& gamma_nuclides();

// The spectra a reaction's photon distribution at E is made of: at or beyond the ends of the
// incident-energy grid (or with one spectrum) `lo` alone; otherwise the two spectra around E
// in the interval the interpolation rule chooses, mixed linearly, `t` the weight of `hi`.
// The reaction has at least one spectrum.
struct SpectrumBracket {
    PhotonSpectrum lo;
    PhotonSpectrum hi;
    double t = 0.0;
    bool single = true;
    // The finer of the two photon-energy grids, on which the mix is formed.
    std::span<const double> grid() const { return hi.energies.size() > lo.energies.size() ? hi.energies : lo.energies; }
};
SpectrumBracket bracket_spectra(const GammaNuclide& nuclide, const ContinuumReaction& reaction, double energy_ev);

struct GammaContinuum {
    std::vector<double> energies;
    std::vector<double> probabilities;
    double cross_section = 0.0;
};

std::optional<GammaNuclide> lookup_gamma_nuclide(std::string_view name);
// (photon energy eV, production cross-section barns) of every line with a positive value at E.
std::vector<std::pair<double, double>> get_gamma_lines(std::string_view nuclide, double energy_ev);
std::vector<GammaContinuum> get_gamma_continuum(std::string_view nuclide, double energy_ev);

}  // namespace halcyte
