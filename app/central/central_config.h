// The station file's keys for the central store:
//   CentralStore: "host=db.example port=5432 dbname=orva user=station sslmode=require"
//   CentralImages: 0        # records only; images stay at the station
// CentralStore is a libpq connection string (keywords or a postgresql://
// URI). It must not hold a password: the password comes from libpq's
// password file (passfile= in the string, or the standard one), so that no
// secret stands in the station file in the clear.
//
// Thread: any.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace orva {
class StationSettings;
}

namespace orva::central {

struct CentralSettings {
  std::string conninfo;
  bool images = true;
};

// Why the keys cannot be used; the text names the key and the problem.
class CentralSettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The central store's settings; none when the file names no central store
// (no CentralStore, or an empty one). Throws CentralSettingsError for a
// value that is not a connection string, holds a password or is not a
// scalar, and for a CentralImages other than 0, 1, false or true.
std::optional<CentralSettings> centralSettingsOf(const StationSettings& settings);

}  // namespace orva::central
