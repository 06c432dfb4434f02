// The built-in moderation constants per nuclide: a thermal group at 0.0253 eV and
// slowing-down groups of equal lethargy (barns), read in place from the embedded table.
#pragma once

#include <optional>
#include <span>
#include <string_view>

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
    size_t size() const { return count_; }
    // The group bounds (eV, ascending): one more than the groups.
    std::span<const double> group_bounds_ev() const { return bounds_; }
    ModerationRecord at(size_t index) const;
    std::optional<ModerationRecord> find(std::string_view name) const;

private:
    const unsigned char* records_ = nullptr;
    std::span<const double> bounds_;
    size_t count_ = 0;
    size_t groups_ = 0;
    size_t record_bytes_ = 0;
};

const ModerationSet& moderation_tables();

}  // namespace halcyte
