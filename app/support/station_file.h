// Changing values in the station file "test_type.yml". The file is the
// site's: its integrator writes comments, quotes and keys the station never
// reads, and other programs read it with readers of their own. So a change
// touches only the lines of the keys it sets, keeps every other byte, and is
// made only when the file reads back with every other value as before; a
// file where that cannot be ensured is left as it is.
//
// The layout the station has always written still holds for a file of plain
// entries: "%YAML:1.0", "---", one "key: value" per line, lines separated by
// one line feed, none at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orva {

// Top-level keys and the plain one-line texts to give them, in order.
using PlainValues = std::vector<std::pair<std::string, std::string>>;

// `text` with every key of `values` set to its text:
//   - a key present once, with a plain or quoted scalar (or nothing) on its
//     own line, gets the new text in place of the old one; the rest of that
//     line (a comment) stays;
//   - a missing key is added as a new last line "key: text";
//   - the text ends without a line break unless dropping the last one would
//     change a value (a block scalar at the end);
//   - a text without a "%" directive line first gets "%YAML:1.0" (and "---"
//     when it has no document start), the lines the plugin's reader needs.
// Throws StationFileError with the reason (no file name) when the change
// cannot be made safely: the text is not UTF-8 or not YAML, its top level
// is not a block mapping, a key appears more than once or its value is
// anything else (a collection, a block or multi-line scalar, an anchor, an
// alias, a tag), or the changed text would not read back with the new
// values and every other value as before.
std::string withTopLevelValues(std::string_view text, const PlainValues& values);

struct StationFileWrite {
  enum class Result {
    kWritten,  // the file holds the values (it may have held them already)
    kNoFile,   // no file at the path: nothing was created
    kFailed,   // the file is as it was; `failure` says why
  };
  Result result = Result::kFailed;
  std::string failure;
};

// Sets `values` in the station file at `path` through withTopLevelValues.
// A symbolic link is followed and the file it names is changed; the link
// stays. A file without write permission (the site made it read-only) is
// left alone. The file is replaced atomically, keeping its permissions.
// Never throws. Blocking (it reads, writes and flushes to disk): call it off
// the loop. Thread: any.
StationFileWrite setStationFileValues(const std::filesystem::path& path, const PlainValues& values);

}  // namespace orva
