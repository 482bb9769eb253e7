// Text forms of numbers and channel values as the application writes them in
// log lines and in the station file it rewrites. One spelling everywhere, so
// a height logged and a height saved read the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orva_host/value.h"

namespace orva {

// Shortest decimal text that reads back as the same double. A whole number
// below 1e21 keeps ".0" (30.0); below 1e-6 and from 1e21 up the exponent
// form is used (1e-7, 1.5e+21). NaN, Infinity and -Infinity are spelled so.
std::string numberText(double value);
std::string numberText(int64_t value);

// A time limit in seconds as the answers spell it: "30", or "0.3" for a
// limit that is not a whole number of seconds.
std::string secondsText(std::chrono::steady_clock::duration limit);

// A channel value: null, true/false, numbers as above, strings as their
// plain text, lists and byte arrays as "[a, b]", maps as "{key: value, ...}"
// in their order.
std::string valueText(const host::Value& value);

// The value of an integer or real channel value as a double; std::nullopt
// for every other kind. Numbers compare by value: 8 and 8.0 are equal.
std::optional<double> numericValue(const host::Value& value);
// The same, throwing std::invalid_argument (naming the kind) for a value
// that is not a number.
double toNumber(const host::Value& value);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence.
bool isValidUtf8(std::string_view text);

}  // namespace orva
