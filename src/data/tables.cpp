#include "data/tables.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "data/embedded_data.hpp"
#include "base/interpolation.hpp"

static_assert(std::endian::native == std::endian::little, "the embedded tables are little-endian");

namespace halcyte {

constexpr size_t kNameBytes = 16;

struct TableRecord {
    char name[kNameBytes];
    uint64_t energies_offset;
    uint64_t values_offset;
    uint64_t length;
};

struct GammaNuclideRecord {
    char name[kNameBytes];
    uint64_t line_grid_offset;
    uint64_t line_grid_length;
    uint64_t first_line;
    uint64_t line_count;
    uint64_t first_reaction;
    uint64_t reaction_count;
};

struct GammaLineRecord {
    double photon_energy_ev;
    uint64_t xs_offset;
};

struct ContinuumRecord {
    uint64_t grid_offset;
    uint64_t grid_length;
    uint64_t xs_offset;
    uint64_t first_spectrum;
    uint64_t spectrum_count;
};

struct SpectrumRecord {
    double incident_energy_ev;
    uint64_t energies_offset;
    uint64_t probabilities_offset;
    uint64_t length;
};

struct GpRecord {
    char name[kNameBytes];
    uint64_t energies_offset;
    uint64_t coefficients_offset;
    uint64_t slopes_offset;
    uint64_t length;
    double k_edge_ev;  // 0 where the table brackets no K edge
};

namespace {

std::string_view record_name(const char (&name)[kNameBytes]) {
    return {name, strnlen(name, kNameBytes)};
}

bool has_magic(const unsigned char* begin, const unsigned char* end, const char* magic) {
    return end - begin >= 8 && std::memcmp(begin, magic, 8) == 0;
}

const uint64_t* header_words(const unsigned char* begin) {
    return reinterpret_cast<const uint64_t*>(begin + 8);
}

// Names are stored NUL-padded to 16 bytes, so comparing whole padded fields orders them
// byte-wise with a prefix first. The fields compare as two big-endian 64-bit words.
struct NameKey {
    uint64_t high;
    uint64_t low;
    auto operator<=>(const NameKey&) const = default;
};

NameKey name_key(const char* field) {
    uint64_t words[2];
    std::memcpy(words, field, sizeof words);
    return {__builtin_bswap64(words[0]), __builtin_bswap64(words[1])};
}

// A wanted name of 16 bytes or more, or one holding a NUL (which the padding would hide),
// cannot be stored.
template <class Record>
const Record* find_record(const Record* records, size_t count, std::string_view name) {
    if (name.size() >= kNameBytes || name.find('\0') != std::string_view::npos) return nullptr;
    char wanted[kNameBytes] = {};
    std::memcpy(wanted, name.data(), name.size());
    const NameKey key = name_key(wanted);
    const Record* end = records + count;
    const Record* it = std::lower_bound(records, end, key, [](const Record& rec, const NameKey& k) {
        return name_key(rec.name) < k;
    });
    if (it != end && name_key(it->name) == key) return it;
    return nullptr;
}

std::span<const double> pool_span(const double* pool, uint64_t offset, uint64_t length) {
    return {pool + offset, static_cast<size_t>(length)};
}

}  // namespace

TableSet::TableSet(const unsigned char* begin, const unsigned char* end) {
    if (!has_magic(begin, end, "HCTSET01")) return;
    const uint64_t* header = header_words(begin);
    count_ = static_cast<size_t>(header[0]);
    records_ = begin + 24;
    pool_ = reinterpret_cast<const double*>(records_ + count_ * sizeof(TableRecord));
}

EnergyTable TableSet::at(size_t index) const {
    const auto* rec = reinterpret_cast<const TableRecord*>(records_) + index;
    return {record_name(rec->name), pool_span(pool_, rec->energies_offset, rec->length),
            pool_span(pool_, rec->values_offset, rec->length)};
}

std::optional<size_t> TableSet::index_of(std::string_view name) const {
    const auto* records = reinterpret_cast<const TableRecord*>(records_);
    const TableRecord* rec = find_record(records, count_, name);
    if (!rec) return std::nullopt;
    return static_cast<size_t>(rec - records);
}

std::optional<EnergyTable> TableSet::find(std::string_view name) const {
    const auto index = index_of(name);
    if (!index) return std::nullopt;
    return at(*index);
}

const TableSet& photon_dose_tables() {
    static const TableSet set(blobs::photon_dose().begin, blobs::photon_dose().end);
    return set;
}
const TableSet& neutron_dose_tables() {
    static const TableSet set(blobs::neutron_dose().begin, blobs::neutron_dose().end);
    return set;
}
const TableSet& photon_xs_tables() {
    static const TableSet set(blobs::photon_xs().begin, blobs::photon_xs().end);
    return set;
}
const TableSet& neutron_removal_tables() {
    static const TableSet set(blobs::neutron_removal().begin, blobs::neutron_removal().end);
    return set;
}

namespace {

// Log columns of a table set, each table's taken on its first lookup. Built under a lock,
// published through an atomic pointer, so a lookup of a built table costs one acquire load.
class LogColumns {
public:
    explicit LogColumns(const TableSet& set)
        : set_(set), built_(new std::atomic<const LogTable*>[set.size()]), tables_(set.size()) {
        for (size_t i = 0; i < set.size(); ++i) built_[i].store(nullptr, std::memory_order_relaxed);
    }
    const LogTable& table(size_t index) const {
        const LogTable* table = built_[index].load(std::memory_order_acquire);
        return table ? *table : *build(index);
    }

private:
    const LogTable* build(size_t index) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const LogTable* table = built_[index].load(std::memory_order_relaxed)) return table;
        const EnergyTable table = set_.at(index);
        tables_[index].emplace(table.energies, table.values);
        built_[index].store(&*tables_[index], std::memory_order_release);
        return &*tables_[index];
    }

    const TableSet& set_;
    std::unique_ptr<std::atomic<const LogTable*>[]> built_;
    mutable std::vector<std::optional<LogTable>> tables_;
    mutable std::mutex mutex_;
};

const LogColumns& removal_columns() {
    static const LogColumns columns(neutron_removal_tables());
    return columns;
}
const LogColumns& photon_columns() {
    static const LogColumns columns(photon_xs_tables());
    return columns;
}
const LogColumns& dose_columns(Particle particle) {
    static const LogColumns photon(photon_dose_tables()), neutron(neutron_dose_tables());
    return particle == Particle::Photon ? photon : neutron;
}

// The geometry upper-cased as get_dose_coefficient matches it: ASCII letters, and the two
// non-ASCII letters whose upper case is ASCII (dotless i and long s). Written into `out`;
// false when it would not fit, and so cannot name a table.
bool upper_geometry(std::string_view text, char (&out)[kNameBytes], size_t& length) {
    length = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (length == kNameBytes) return false;
        const char c = text[i];
        if (c >= 'a' && c <= 'z') {
            out[length++] = static_cast<char>(c - 'a' + 'A');
        } else if (text.substr(i, 2) == "\xC4\xB1") {  // U+0131
            out[length++] = 'I';
            ++i;
        } else if (text.substr(i, 2) == "\xC5\xBF") {  // U+017F
            out[length++] = 'S';
            ++i;
        } else {
            out[length++] = c;
        }
    }
    return true;
}

CalcError outside_grid(std::string_view name, double energy_ev, std::span<const double> energies) {
    return CalcError::energy_out_of_range(std::string(name), energy_ev, energies.front(), energies.back());
}

}  // namespace

std::span<const NuclideTables> nuclide_tables() {
    // Each nuclide's tables, found by name once.
    static const std::vector<NuclideTables> built = [] {
        std::vector<NuclideTables> t;
        for (const NuclideRecord& nuclide : nuclide_records()) {
            std::string element = nuclide_to_element(nuclide.name);
            const auto photon = photon_xs_tables().index_of(element);
            t.push_back({neutron_removal_tables().index_of(nuclide.name), photon, std::move(element)});
        }
        return t;
    }();
    return built;
}

const LogTable& removal_table_at(size_t index) { return removal_columns().table(index); }

std::optional<size_t> photon_table_index(NuclideId nuclide) { return nuclide_tables()[nuclide].photon; }

const LogTable& photon_table(size_t index) { return photon_columns().table(index); }

std::string_view photon_element(NuclideId nuclide) { return nuclide_tables()[nuclide].element; }

CalcError outside_table(std::string_view name, double energy_ev, const LogTable& table) {
    return outside_grid(name, energy_ev, table.energies());
}

Result<const LogTable*> dose_table(Particle particle, std::string_view geometry) {
    const TableSet& set = particle == Particle::Photon ? photon_dose_tables() : neutron_dose_tables();
    char upper[kNameBytes];
    size_t length = 0;
    const auto index = upper_geometry(geometry, upper, length) ? set.index_of({upper, length}) : std::nullopt;
    if (!index) return CalcError::unknown_geometry(std::string(geometry));
    return &dose_columns(particle).table(*index);
}

CalcError dose_outside_table(Particle particle, std::string_view geometry, double energy_ev,
                             const LogTable& table) {
    return outside_table(std::string(particle_name(particle)) + " dose " + std::string(geometry), energy_ev, table);
}

Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev) {
    return DoseLookup(particle, geometry).at(energy_ev);
}

Result<double> get_removal_cross_section(std::string_view nuclide, double energy_ev) {
    const auto table = neutron_removal_tables().find(nuclide);
    if (!table) return CalcError::unknown_nuclide(std::string(nuclide));
    if (auto v = interpolate_on_grid(table->energies, table->values, energy_ev)) return *v;
    return outside_grid(nuclide, energy_ev, table->energies);
}

Result<double> get_photon_removal_xs(std::string_view element, double energy_ev) {
    const auto table = photon_xs_tables().find(element);
    if (!table) return CalcError::unknown_element(std::string(element));
    if (auto v = interpolate_on_grid(table->energies, table->values, energy_ev)) return *v;
    return outside_grid(element, energy_ev, table->energies);
}

// ---- G-P build-up coefficients ----

GpSet::GpSet(const unsigned char* begin, const unsigned char* end) {
    if (!has_magic(begin, end, "HCGPSET1")) return;
    count_ = static_cast<size_t>(header_words(begin)[0]);
    records_ = reinterpret_cast<const GpRecord*>(begin + 24);
    pool_ = reinterpret_cast<const double*>(records_ + count_);
}

GpTable GpSet::at(size_t index) const {
    const GpRecord& rec = records_[index];
    return {record_name(rec.name), pool_span(pool_, rec.energies_offset, rec.length),
            pool_span(pool_, rec.coefficients_offset, 5 * rec.length),
            pool_span(pool_, rec.slopes_offset, 5 * rec.length), rec.k_edge_ev};
}

std::optional<GpTable> GpSet::find(std::string_view name) const {
    const GpRecord* rec = find_record(records_, count_, name);
    if (!rec) return std::nullopt;
    return at(static_cast<size_t>(rec - records_));
}

const GpSet& gp_buildup_tables() {
    static const GpSet set(blobs::gp_buildup().begin, blobs::gp_buildup().end);
    return set;
}

// ---- secondary-photon production ----

GammaSet::GammaSet(const unsigned char* begin, const unsigned char* end) {
    if (!has_magic(begin, end, "HCGAMMA1")) return;
    const uint64_t* header = header_words(begin);
    nuclide_count_ = static_cast<size_t>(header[0]);
    const auto line_count = static_cast<size_t>(header[1]);
    const auto reaction_count = static_cast<size_t>(header[2]);
    const auto spectrum_count = static_cast<size_t>(header[3]);
    const unsigned char* at = begin + 48;
    nuclides_ = reinterpret_cast<const GammaNuclideRecord*>(at);
    at += nuclide_count_ * sizeof(GammaNuclideRecord);
    lines_ = reinterpret_cast<const GammaLineRecord*>(at);
    at += line_count * sizeof(GammaLineRecord);
    reactions_ = reinterpret_cast<const ContinuumRecord*>(at);
    at += reaction_count * sizeof(ContinuumRecord);
    spectra_ = reinterpret_cast<const SpectrumRecord*>(at);
    at += spectrum_count * sizeof(SpectrumRecord);
    pool_ = reinterpret_cast<const double*>(at);
}

GammaNuclide GammaSet::at(size_t index) const {
    GammaNuclide nuclide;
    nuclide.record_ = nuclides_ + index;
    nuclide.set_ = this;
    return nuclide;
}

std::optional<GammaNuclide> GammaSet::find(std::string_view name) const {
    const GammaNuclideRecord* rec = find_record(nuclides_, nuclide_count_, name);
    if (!rec) return std::nullopt;
    return at(static_cast<size_t>(rec - nuclides_));
}

std::string_view GammaNuclide::name() const { return record_name(record_->name); }

std::span<const double> GammaNuclide::line_grid() const {
    return pool_span(set_->pool_, record_->line_grid_offset, record_->line_grid_length);
}

size_t GammaNuclide::line_count() const { return static_cast<size_t>(record_->line_count); }

GammaLine GammaNuclide::line(size_t index) const {
    const GammaLineRecord& rec = set_->lines_[record_->first_line + index];
    return {rec.photon_energy_ev, pool_span(set_->pool_, rec.xs_offset, record_->line_grid_length)};
}

size_t GammaNuclide::reaction_count() const { return static_cast<size_t>(record_->reaction_count); }

ContinuumReaction GammaNuclide::reaction(size_t index) const {
    const ContinuumRecord& rec = set_->reactions_[record_->first_reaction + index];
    return {pool_span(set_->pool_, rec.grid_offset, rec.grid_length),
            pool_span(set_->pool_, rec.xs_offset, rec.grid_length), static_cast<size_t>(rec.first_spectrum),
            static_cast<size_t>(rec.spectrum_count)};
}

PhotonSpectrum GammaNuclide::spectrum(const ContinuumReaction& reaction, size_t index) const {
    const SpectrumRecord& rec = set_->spectra_[reaction.first_spectrum + index];
    return {rec.incident_energy_ev, pool_span(set_->pool_, rec.energies_offset, rec.length),
            pool_span(set_->pool_, rec.probabilities_offset, rec.length)};
}

const GammaSet& gamma_nuclides() {
    static const GammaSet set(blobs::gamma_production().begin, blobs::gamma_production().end);
    return set;
}

std::optional<GammaNuclide> lookup_gamma_nuclide(std::string_view name) { return gamma_nuclides().find(name); }

std::vector<std::pair<double, double>> get_gamma_lines(std::string_view nuclide, double energy_ev) {
    std::vector<std::pair<double, double>> out;
    const auto record = lookup_gamma_nuclide(nuclide);
    if (!record || record->line_grid().empty()) return out;
    // Every line shares the nuclide's grid: located once.
    const auto point = GridPoint::locate(record->line_grid(), energy_ev);
    if (!point) return out;
    for (size_t i = 0; i < record->line_count(); ++i) {
        const GammaLine line = record->line(i);
        const double xs = point->value(line.cross_section);
        if (xs > 0) out.emplace_back(line.photon_energy_ev, xs);
    }
    return out;
}

SpectrumBracket bracket_spectra(const GammaNuclide& nuclide, const ContinuumReaction& reaction, double energy_ev) {
    const size_t count = reaction.spectrum_count;
    const PhotonSpectrum first = nuclide.spectrum(reaction, 0);
    const PhotonSpectrum last = nuclide.spectrum(reaction, count - 1);
    if (count == 1) return {first, first, 0.0, true};
    if (energy_ev < first.incident_energy_ev || energy_ev > last.incident_energy_ev) {
        const PhotonSpectrum& end = energy_ev <= first.incident_energy_ev ? first : last;
        return {end, end, 0.0, true};
    }
    // A NaN energy (never asked for: it has no cross-section) would take the first interval.
    const size_t lo = find_interval_in(
                          count, [&](size_t i) { return nuclide.spectrum(reaction, i).incident_energy_ev; },
                          energy_ev)
                          .value_or(0);
    const PhotonSpectrum s_lo = nuclide.spectrum(reaction, lo);
    const PhotonSpectrum s_hi = nuclide.spectrum(reaction, lo + 1);
    const double t = (energy_ev - s_lo.incident_energy_ev) / (s_hi.incident_energy_ev - s_lo.incident_energy_ev);
    return {s_lo, s_hi, t, false};
}

std::vector<GammaContinuum> get_gamma_continuum(std::string_view nuclide, double energy_ev) {
    std::vector<GammaContinuum> out;
    const auto record = lookup_gamma_nuclide(nuclide);
    if (!record) return out;
    for (size_t r = 0; r < record->reaction_count(); ++r) {
        const ContinuumReaction reaction = record->reaction(r);
        const double xs = interpolate_on_grid(reaction.grid, reaction.cross_section, energy_ev).value_or(0.0);
        if (!(xs > 0) || reaction.spectrum_count == 0) continue;
        GammaContinuum answer;
        answer.cross_section = xs;
        const SpectrumBracket bracket = bracket_spectra(*record, reaction, energy_ev);
        if (bracket.single) {
            answer.energies.assign(bracket.lo.energies.begin(), bracket.lo.energies.end());
            answer.probabilities.assign(bracket.lo.probabilities.begin(), bracket.lo.probabilities.end());
        } else {
            const auto grid = bracket.grid();
            answer.energies.assign(grid.begin(), grid.end());
            answer.probabilities.reserve(grid.size());
            for (double e : grid) {
                const double p_lo = interpolate_on_grid(bracket.lo.energies, bracket.lo.probabilities, e).value_or(0.0);
                const double p_hi = interpolate_on_grid(bracket.hi.energies, bracket.hi.probabilities, e).value_or(0.0);
                answer.probabilities.push_back(p_lo + (p_hi - p_lo) * bracket.t);
            }
        }
        out.push_back(std::move(answer));
    }
    return out;
}

}  // namespace halcyte
