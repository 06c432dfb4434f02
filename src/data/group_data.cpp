#include "data/group_data.hpp"

#include "data/embedded_data.hpp"

namespace halcyte {
namespace {

// σ_tr and μ̄σ_el per group, then the lower triangle of transfers and the upper one of up-scatters.
size_t group_record_doubles(size_t groups) { return 2 * groups + groups * (groups + 1) / 2 + groups * (groups - 1) / 2; }

}  // namespace

GroupSet::GroupSet(const unsigned char* begin, const unsigned char* end)
    : table_(begin, end, "HCGROUP2", group_record_doubles) {}

GroupRecord GroupSet::at(size_t index) const {
    const size_t groups = table_.groups();
    const double* values = table_.values(index);
    return {table_.name(index), std::span<const double>(values, groups), std::span<const double>(values + groups, groups),
            std::span<const double>(values + 2 * groups, groups * (groups + 1) / 2),
            std::span<const double>(values + 2 * groups + groups * (groups + 1) / 2, groups * (groups - 1) / 2)};
}

std::optional<GroupRecord> GroupSet::find(std::string_view name) const {
    const std::optional<size_t> index = table_.find(name);
    if (!index) return std::nullopt;
    return at(*index);
}

const GroupSet& group_tables() {
    static const GroupSet set(blobs::groups().begin, blobs::groups().end);
    return set;
}

}  // namespace halcyte
