// The layout the per-nuclide group tables share: a header (8-byte magic, record count, group
// count, the group bounds in eV) and then fixed-size records, each a 16-byte name and doubles,
// sorted by name in byte order. Read in place; an unknown magic leaves the table empty.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace halcyte {

class GroupedRecords {
public:
    // `doubles_per_record` gives a record's doubles for the table's group count.
    GroupedRecords(const unsigned char* begin, const unsigned char* end, std::string_view magic,
                   size_t (*doubles_per_record)(size_t groups));
    size_t size() const { return count_; }
    size_t groups() const { return groups_; }
    std::span<const double> bounds_ev() const { return bounds_; }
    std::string_view name(size_t index) const;
    const double* values(size_t index) const;
    // The index of the record of that name (binary search).
    std::optional<size_t> find(std::string_view name) const;

private:
    const unsigned char* records_ = nullptr;
    std::span<const double> bounds_;
    size_t count_ = 0;
    size_t groups_ = 0;
    size_t record_bytes_ = 0;
};

}  // namespace halcyte
