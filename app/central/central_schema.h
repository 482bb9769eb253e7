// The central database's schema: numbered SQL migrations kept with the
// station's sources (central/migrations/NNN_name.sql, built into the
// program), applied in order by whichever station connects first, one
// transaction per migration, and recorded in "central_schema_version".
//
// Thread: the shipper's (it uses the shipper's connection).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "central/pg_connection.h"

namespace orva::central {

struct Migration {
  int version;
  const char* name;  // file name
  const char* sql;
};

// Every migration this program knows, in version order.
std::span<const Migration> centralMigrations();
// The newest version among them.
int knownCentralVersion();

// The central schema is newer than this program knows: it could write rows
// that a newer schema reads otherwise, so it writes nothing.
class NewerCentralSchema : public PgError {
 public:
  NewerCentralSchema(int found, int known);
  int found;
};

// Applies the migrations the database has not had yet, each in a
// transaction of its own under an advisory lock, so stations that start
// together migrate once. `log` gets a line per migration applied. Returns
// the version the database is at. Throws NewerCentralSchema, or PgError /
// PgWoken when the database cannot be reached.
int migrateCentralSchema(PgConnection& pg, const std::function<void(const std::string&)>& log);

}  // namespace orva::central
