// A PostgreSQL server of a test's own: a fresh cluster made by initdb in a
// temporary folder, run by the "postgres" user (initdb and the server refuse
// root, and the tests run as root), listening on 127.0.0.1 on a free port
// and on a Unix socket in its folder. The superuser "postgres" comes in over
// the socket without a password (the test's own psql); every TCP client
// must give its password (SCRAM), so a wrong one is refused as on a real
// site. The test starts and stops it at will, with or without TLS.
//
// Free of the test framework: the central benchmark uses it too.
#pragma once

#include <string>

namespace orva::testing {

class PostgresServer {
 public:
  // Makes the cluster; does not start it. Throws std::runtime_error.
  PostgresServer();
  // Stops the server if it runs and removes the folder.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Starts the server and waits until it takes connections; with `tls`, on
  // a self-signed certificate made for it. Extra server settings as
  // "-c name=value" options. Throws with the server's log on failure.
  void start(bool tls = false, const std::string& settings = "");
  // A fast shutdown: connections are cut, open transactions rolled back.
  void stop();
  bool running() const { return running_; }

  int port() const { return port_; }
  // The folder of the server's Unix socket (libpq's host= for it).
  const std::string& socketDir() const { return dir_; }
  const std::string& folder() const { return dir_; }

  // Runs `sql` through psql as the superuser in database `db`; its output
  // unaligned, tuples only, fields separated by '|'. Errors go to the
  // output too, so a test that expects rows sees them.
  std::string sql(const std::string& sql, const std::string& db = "postgres") const;

  // Makes a login role with this password (TCP clients need one).
  void createRole(const std::string& role, const std::string& password) const;

  // The directory of the PostgreSQL programs (the newest installed).
  static std::string binDir();

 private:
  std::string dir_;
  std::string bin_;
  int port_ = 0;
  bool running_ = false;
  bool certificate_ = false;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int freeTcpPort();

// Writes a libpq password file (mode 0600) that gives `password` to `role`
// on every host, port and database; returns its path.
std::string writePassfile(const std::string& path, const std::string& role,
                          const std::string& password);

}  // namespace orva::testing
