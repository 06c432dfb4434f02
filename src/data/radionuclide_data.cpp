#include "data/radionuclide_data.hpp"

#include <algorithm>
#include <cstring>

#include "data/embedded_data.hpp"

namespace halcyte {

constexpr size_t kRadionuclideNameBytes = 16;

struct RadionuclideRecord {
    char name[kRadionuclideNameBytes];
    double half_life_s;
    uint64_t first_progeny;
    uint64_t progeny_count;
    uint64_t first_photon_line;
    uint64_t photon_line_count;
    uint64_t first_neutron_line;
    uint64_t neutron_line_count;
};
static_assert(sizeof(RadionuclideRecord) == 72 && sizeof(ProgenyLink) == 16 && sizeof(DecayLine) == 16);

namespace {

std::string_view name_of(const RadionuclideRecord& record) {
    return {record.name, strnlen(record.name, kRadionuclideNameBytes)};
}

}  // namespace

RadionuclideSet::RadionuclideSet(const unsigned char* begin, const unsigned char* end) {
    if (end - begin < 32 || std::memcmp(begin, "HCRADNU1", 8) != 0) return;
    uint64_t header[3];
    std::memcpy(header, begin + 8, sizeof header);
    count_ = static_cast<size_t>(header[0]);
    records_ = reinterpret_cast<const RadionuclideRecord*>(begin + 32);
    progeny_ = reinterpret_cast<const ProgenyLink*>(records_ + count_);
    lines_ = reinterpret_cast<const DecayLine*>(progeny_ + header[1]);
}

Radionuclide RadionuclideSet::at(size_t index) const {
    const RadionuclideRecord& r = records_[index];
    return {name_of(r), r.half_life_s, {progeny_ + r.first_progeny, static_cast<size_t>(r.progeny_count)},
            {lines_ + r.first_photon_line, static_cast<size_t>(r.photon_line_count)},
            {lines_ + r.first_neutron_line, static_cast<size_t>(r.neutron_line_count)}};
}

std::optional<size_t> RadionuclideSet::index_of(std::string_view name) const {
    const RadionuclideRecord* end = records_ + count_;
    const RadionuclideRecord* it = std::lower_bound(
        records_, end, name, [](const RadionuclideRecord& r, std::string_view key) { return name_of(r) < key; });
    if (it == end || name_of(*it) != name) return std::nullopt;
    return static_cast<size_t>(it - records_);
}

const RadionuclideSet& radionuclides() {
    static const RadionuclideSet set(blobs::radionuclides().begin, blobs::radionuclides().end);
    return set;
}

}  // namespace halcyte
