#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace halcyte {
namespace {

// Shortest round-trip decimal digits of a finite, non-zero magnitude and the
// exponent of the first digit: value = 0.d1d2...dk * 10^(exponent + 1).
struct Digits {
    std::string digits;
    int exponent = 0;
};

Digits shortest_digits(double magnitude) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e_pos = text.find('e');
    Digits out;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') out.digits.push_back(c);
    }
    out.exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

std::string positional(const Digits& d) {
    const int k = static_cast<int>(d.digits.size());
    if (d.exponent < 0) return "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + d.digits;
    if (d.exponent >= k - 1) return d.digits + std::string(static_cast<size_t>(d.exponent - (k - 1)), '0');
    return d.digits.substr(0, static_cast<size_t>(d.exponent + 1)) + "." +
           d.digits.substr(static_cast<size_t>(d.exponent + 1));
}

std::string non_finite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

void append_hex(std::string& out, uint32_t code) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, code, 16);
    out.append(buf, res.ptr);
}

}  // namespace

std::string plain(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    const std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0";
    return sign + positional(shortest_digits(std::fabs(value)));
}

std::string list_element(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    const std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0.0";
    const Digits d = shortest_digits(std::fabs(value));
    if (d.exponent < -4 || d.exponent >= 16) {
        std::string mantissa = d.digits.substr(0, 1);
        if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
        return sign + mantissa + "e" + std::to_string(d.exponent);
    }
    std::string text = positional(d);
    if (text.find('.') == std::string::npos) text += ".0";
    return sign + text;
}

std::string float_list(std::span<const double> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += list_element(values[i]);
    }
    return out + "]";
}

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return std::string(buf, res.ptr);
}

std::string scientific3(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 3);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e_pos = text.find('e');
    const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
    return std::string(text.substr(0, e_pos)) + "e" + std::to_string(exponent);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        uint32_t code = lead;
        if (lead >= 0xF0) {
            len = 4;
            code = lead & 0x07u;
        } else if (lead >= 0xE0) {
            len = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xC0) {
            len = 2;
            code = lead & 0x1Fu;
        }
        if (i + len > text.size()) len = text.size() - i;
        for (size_t j = 1; j < len; ++j) code = (code << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3Fu);
        switch (code) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
                    out += "\\u{";
                    append_hex(out, code);
                    out += "}";
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    return out + "\"";
}

std::string quoted_list(std::span<const std::string> items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

std::string boolean(bool value) { return value ? "true" : "false"; }

namespace {

// The largest cut <= `at` that starts no UTF-8 continuation byte.
size_t character_boundary(std::string_view text, size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

std::string excerpt(std::string_view message) {
    if (message.size() <= kMessageBytes) return std::string(message);
    const size_t head = character_boundary(message, kMessageBytes / 2);
    const size_t tail = character_boundary(message, message.size() - kMessageBytes / 4);
    return std::string(message.substr(0, head)) + "... (" + std::to_string(tail - head) + " bytes left out) ..." +
           std::string(message.substr(tail));
}

}  // namespace halcyte
