// The built-in moderation constants per nuclide: a thermal group at 0.0253 eV and
// slowing-down groups of equal lethargy (barns), read in place from the embedded table.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "data/grouped_records.hpp"

namespace halcyte {

struct ModerationRecord {
    std::string_view name;
    double thermal_absorption_b;
    double thermal_transport_b;
    std::span<const double> group_transport_b;  // per slowing-down group, lowest energy first
    std::span<const double> group_slowing_down_b;  // ξ σ_el per group
};

class ModerationSet {
public:
    ModerationSet(const unsigned char* begin, const unsigned char* end);
    size_t size() const { return table_.size(); }
    // The group bounds (eV, ascending): one more than the groups.
    std::span<const double> group_bounds_ev() const { return table_.bounds_ev(); }
    ModerationRecord at(size_t index) const;
    std::optional<ModerationRecord> find(std::string_view name) const;

private:
    GroupedRecords table_;
};

const ModerationSet& moderation_tables();

}  // namespace halcyte
