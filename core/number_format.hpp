#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace morvane {

// printf's %g in the C locale, whatever locale the process has set:
// std::to_chars never consults the locale, snprintf does.
// A precision of 0 acts as 1 and a negative one as 6, as in C.
inline std::string format_general(double value, int precision = 6) {
    if (precision < 0) {
        precision = 6;
    } else if (precision == 0) {
        precision = 1;
    }
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
    if (result.ec != std::errc()) {
        return std::string();
    }
    return std::string(buffer, result.ptr);
}

// printf's %.<digits>f in the C locale.
inline std::string format_fixed(double value, int digits = 6) {
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, digits);
    if (result.ec != std::errc()) {
        return std::string();
    }
    return std::string(buffer, result.ptr);
}

}  // namespace morvane
