#include "data/group_data.hpp"

#include <cstdint>
#include <cstring>

#include "data/embedded_data.hpp"

namespace halcyte {
namespace {

constexpr size_t kNameBytes = 16;

std::string_view record_name(const unsigned char* record) {
    const char* text = reinterpret_cast<const char*>(record);
    return std::string_view(text, strnlen(text, kNameBytes));
}

}  // namespace

GroupSet::GroupSet(const unsigned char* begin, const unsigned char* end) {
    if (end - begin < 24 || std::memcmp(begin, "HCGROUP1", 8) != 0) return;
    const auto* header = reinterpret_cast<const uint64_t*>(begin + 8);
    count_ = static_cast<size_t>(header[0]);
    groups_ = static_cast<size_t>(header[1]);
    bounds_ = std::span<const double>(reinterpret_cast<const double*>(begin + 24), groups_ + 1);
    records_ = begin + 24 + 8 * (groups_ + 1);
    record_bytes_ = kNameBytes + 8 * (2 * groups_ + groups_ * (groups_ + 1) / 2);
}

GroupRecord GroupSet::at(size_t index) const {
    const unsigned char* record = records_ + index * record_bytes_;
    const auto* values = reinterpret_cast<const double*>(record + kNameBytes);
    return {record_name(record), std::span<const double>(values, groups_),
            std::span<const double>(values + groups_, groups_),
            std::span<const double>(values + 2 * groups_, groups_ * (groups_ + 1) / 2)};
}

std::optional<GroupRecord> GroupSet::find(std::string_view name) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const std::string_view here = record_name(records_ + mid * record_bytes_);
        if (here == name) return at(mid);
        if (here < name) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return std::nullopt;
}

const GroupSet& group_tables() {
    static const GroupSet set(blobs::groups().begin, blobs::groups().end);
    return set;
}

}  // namespace halcyte
