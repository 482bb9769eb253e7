// Reading what a client puts into a request target's query: parameters,
// barcodes and date-times with a zone. Plain functions over text; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orva::api {

// Percent escapes are decoded; "+" stays a plus sign (a barcode may hold
// one), so a space is sent as "%20".
struct QueryParam {
  std::string name;
  std::string value;
};
// The parameters of `target` (the part after the first "?", none without
// one), in order; a piece without "=" has an empty value. The text of the
// refusal when an escape is malformed ("%4", "%zz").
std::variant<std::vector<QueryParam>, std::string> queryParams(std::string_view target);

// The longest barcode, in characters (code points).
inline constexpr std::size_t kBarcodeCharacters = 128;
// Why `barcode` cannot be a record's barcode: empty, not UTF-8, longer than
// kBarcodeCharacters, or holding a control character. None when it can.
std::optional<std::string> barcodeRefusal(std::string_view barcode);

// The one "barcode" parameter of `target`, decoded and checked: none when
// the target has none, the refusal's text when it is malformed, bad or
// given twice. Other parameters are not looked at.
struct BarcodeParam {
  std::optional<std::string> barcode;
  std::optional<std::string> refusal;
};
BarcodeParam barcodeOfTarget(std::string_view target);

// An ISO 8601 date-time that names its zone: 2026-12-16T07:00:00Z,
// 2026-12-16T08:00:00+01:00, seconds and a fraction optional
// (2026-12-16T08:00+01:00, 2026-12-16T08:00:00.250-05:30). Milliseconds
// since 1970, or the refusal's text (a time without a zone is one: it
// would mean a different instant on every station).
std::variant<int64_t, std::string> zonedTimeMillis(std::string_view text);

}  // namespace orva::api
