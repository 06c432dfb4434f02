#include "data/moderation_data.hpp"

#include "data/embedded_data.hpp"

namespace halcyte {
namespace {

// The two thermal constants, then transport and slowing-down per group.
size_t moderation_record_doubles(size_t groups) { return 2 + 2 * groups; }

}  // namespace

ModerationSet::ModerationSet(const unsigned char* begin, const unsigned char* end)
    : table_(begin, end, "HCMODER1", moderation_record_doubles) {}

ModerationRecord ModerationSet::at(size_t index) const {
    const size_t groups = table_.groups();
    const double* values = table_.values(index);
    return {table_.name(index), values[0], values[1], std::span<const double>(values + 2, groups),
            std::span<const double>(values + 2 + groups, groups)};
}

std::optional<ModerationRecord> ModerationSet::find(std::string_view name) const {
    const std::optional<size_t> index = table_.find(name);
    if (!index) return std::nullopt;
    return at(*index);
}

const ModerationSet& moderation_tables() {
    static const ModerationSet set(blobs::moderation().begin, blobs::moderation().end);
    return set;
}

}  // namespace halcyte
