#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace morvane {

namespace detail {

// Grows the buffer until the text fits: a very high precision can need
// hundreds of digits (a subnormal has up to 767 significant ones).
inline std::string to_chars_string(double value, std::chars_format format, int precision) {
    std::string text(64, '\0');
    for (;;) {
        const auto result = std::to_chars(text.data(), text.data() + text.size(), value, format, precision);
        if (result.ec == std::errc()) {
            text.resize(static_cast<std::size_t>(result.ptr - text.data()));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace detail

// printf's %g in the C locale, whatever locale the process has set:
// std::to_chars never consults the locale, snprintf does.
// A precision of 0 acts as 1 and a negative one as 6, as in C.
inline std::string format_general(double value, int precision = 6) {
    if (precision < 0) {
        precision = 6;
    } else if (precision == 0) {
        precision = 1;
    }
    return detail::to_chars_string(value, std::chars_format::general, precision);
}

// printf's %.<digits>f in the C locale.
inline std::string format_fixed(double value, int digits = 6) {
    return detail::to_chars_string(value, std::chars_format::fixed, digits);
}

}  // namespace morvane
