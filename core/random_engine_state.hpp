#pragma once

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "random_engine.hpp"

namespace morvane {

// The engine's full state in the standard library's textual form, so a run
// saved in one process continues draw for draw in another.
inline std::string random_engine_state(const RandomEngine& engine) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << engine;
    return stream.str();
}

// The engine a text of random_engine_state describes. Anything that is not
// such a text (too few words, a word beyond 64 bits, trailing characters) is
// refused before any engine is touched.
inline RandomEngine random_engine_from_state(const std::string& text) {
    std::istringstream stream(text);
    stream.imbue(std::locale::classic());
    RandomEngine engine;
    stream >> engine;
    if (stream.fail()) {
        throw std::invalid_argument("random engine state is not valid.");
    }
    stream >> std::ws;
    if (!stream.eof()) {
        throw std::invalid_argument("random engine state is not valid.");
    }
    return engine;
}

}  // namespace morvane
