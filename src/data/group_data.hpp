// The built-in multigroup constants per nuclide (barns), read in place from the embedded
// table: the finest groups, ascending in energy, the thermal groups first.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "data/grouped_records.hpp"

namespace halcyte {

struct GroupRecord {
    std::string_view name;
    std::span<const double> transport_b;  // σ_tr per group
    std::span<const double> forward_b;    // μ̄_lab σ_el per group
    // For each group g ascending, the g + 1 values into groups 0..g (production-weighted,
    // the transport correction taken off the diagonal).
    std::span<const double> transfer_b;
    // For each group g ascending, the groups - 1 - g values into groups g + 1.. (up-scattering:
    // zero but between the thermal groups).
    std::span<const double> upscatter_b;
};

class GroupSet {
public:
    GroupSet(const unsigned char* begin, const unsigned char* end);
    size_t size() const { return table_.size(); }
    size_t groups() const { return table_.groups(); }
    // The group bounds (eV, ascending): one more than the groups.
    std::span<const double> bounds_ev() const { return table_.bounds_ev(); }
    GroupRecord at(size_t index) const;
    std::optional<GroupRecord> find(std::string_view name) const;

private:
    GroupedRecords table_;
};

const GroupSet& group_tables();

}  // namespace halcyte
