#include "data/grouped_records.hpp"

#include <cstdint>
#include <cstring>

namespace halcyte {
namespace {

constexpr size_t kNameBytes = 16;

}  // namespace

GroupedRecords::GroupedRecords(const unsigned char* begin, const unsigned char* end, std::string_view magic,
                               size_t (*doubles_per_record)(size_t groups)) {
    if (end - begin < 24 || std::memcmp(begin, magic.data(), 8) != 0) return;
    const auto* header = reinterpret_cast<const uint64_t*>(begin + 8);
    count_ = static_cast<size_t>(header[0]);
    groups_ = static_cast<size_t>(header[1]);
    bounds_ = std::span<const double>(reinterpret_cast<const double*>(begin + 24), groups_ + 1);
    records_ = begin + 24 + 8 * (groups_ + 1);
    record_bytes_ = kNameBytes + 8 * doubles_per_record(groups_);
}

std::string_view GroupedRecords::name(size_t index) const {
    const char* text = reinterpret_cast<const char*>(records_ + index * record_bytes_);
    return std::string_view(text, strnlen(text, kNameBytes));
}

const double* GroupedRecords::values(size_t index) const {
    return reinterpret_cast<const double*>(records_ + index * record_bytes_ + kNameBytes);
}

std::optional<size_t> GroupedRecords::find(std::string_view wanted) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const std::string_view here = name(mid);
        if (here == wanted) return mid;
        if (here < wanted) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return std::nullopt;
}

}  // namespace halcyte
