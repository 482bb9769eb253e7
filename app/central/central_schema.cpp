#include "central/central_schema.h"

#include <algorithm>
#include <array>

namespace orva::central {

namespace {

// Generated from central/migrations/*.sql at configure time.
constexpr Migration kMigrations[] = {
#include "central/central_migrations.inc"
};

// Taken inside every migration transaction: a second station waits for the
// first one's migration rather than racing it to the same tables.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7310582117000000001)";

constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS central_schema_version ("
    "version integer PRIMARY KEY, name text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now())";

}  // namespace

std::span<const Migration> centralMigrations() { return kMigrations; }

int knownCentralVersion() {
  int newest = 0;
  for (const Migration& m : kMigrations) newest = std::max(newest, m.version);
  return newest;
}

NewerCentralSchema::NewerCentralSchema(int found, int known)
    : PgError("the central schema is at version " + std::to_string(found) + ", newer than the " +
              std::to_string(known) +
              " this station knows; the station writes nothing there until it is updated"),
      found(found) {}

int migrateCentralSchema(PgConnection& pg, const std::function<void(const std::string&)>& log) {
  const int known = knownCentralVersion();
  for (;;) {
    pg.exec("BEGIN");
    int current = 0;
    try {
      pg.exec(kLock);
      pg.exec(kVersionTable);
      const PgResult found = pg.exec("SELECT coalesce(max(version), 0) FROM central_schema_version");
      current = std::stoi(found.text(0, 0));
      if (current > known) throw NewerCentralSchema(current, known);
      const auto next = std::find_if(std::begin(kMigrations), std::end(kMigrations),
                                     [current](const Migration& m) { return m.version > current; });
      if (next == std::end(kMigrations)) {
        pg.exec("COMMIT");
        return current;
      }
      pg.exec(next->sql);
      pg.exec("INSERT INTO central_schema_version (version, name) VALUES ($1, $2)",
              {std::to_string(next->version), std::string(next->name)});
      pg.exec("COMMIT");
      log("Central schema migrated to version " + std::to_string(next->version) + " (" +
          next->name + ")");
    } catch (const PgError&) {
      // A refused statement leaves the transaction open and aborted; a lost
      // connection has closed it already.
      if (pg.isOpen()) {
        try {
          pg.exec("ROLLBACK");
        } catch (const PgError&) {
        }
      }
      throw;
    }
  }
}

}  // namespace orva::central
