/*
 * Builds and drives a throwaway PostgreSQL cluster through shell commands. The constructor picks
 * the program folder and a port, makes a temporary folder, hands it to the postgres user and runs
 * initdb there. start() and stop() then call pg_ctl on that same data folder, so a server can be
 * stopped and started again with its data, port and certificate kept. sql() and createRole() go
 * through psql over the socket in that folder, so they need a started server. running_ decides
 * whether stop() and the destructor have a server to shut down.
 */
#include "postgres_server.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace orva::testing {

namespace {

// Gives back what the command wrote to standard output; error output is included only if the
// command itself redirects it. The exit status is dropped, so callers judge success by other
// means, as start() does by looking for the certificate file.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a PostgreSQL program as the postgres user; its output and status.
int asPostgres(const std::string& command, std::string* output = nullptr) {
  const std::string line = "runuser -u postgres -- " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  // This is the raw wait status, not the exit code: an exit with 1 arrives here as 256. Callers
  // therefore only compare it with 0, and the -1 of a failed popen counts as a failure too.
  const int status = ::pclose(pipe);
  if (output != nullptr) *output = out;
  return status;
}

// Changing the owner needs root, as does runuser. It throws rather than going on, because initdb
// and the server could not use a path that still belongs to the caller.
void chownToPostgres(const std::string& path) {
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr) throw std::runtime_error("no postgres user: is PostgreSQL installed?");
  if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
    throw std::runtime_error("cannot give " + path + " to the postgres user");
  }
}

}  // namespace

int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  // Binding to port 0 lets the kernel choose a port, and getsockname reads the choice back. A
  // failed socket() makes bind fail as well, so port stays 0 and the throw below covers each of
  // these failures.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

std::string writePassfile(const std::string& path, const std::string& role,
                          const std::string& password) {
  // The three stars stand for host, port and database: role "app" with password "pw" gives the
  // line *:*:*:app:pw.
  std::ofstream(path, std::ios::trunc) << "*:*:*:" << role << ":" << password << "\n";
  // libpq ignores a password file others can read.
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string PostgresServer::binDir() {
  glob_t found{};
  std::vector<std::string> dirs;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      dirs.push_back(std::filesystem::path(found.gl_pathv[i]).parent_path().string());
    }
  }
  ::globfree(&found);
  if (dirs.empty()) throw std::runtime_error("no PostgreSQL server installed (initdb not found)");
  // The version folder with the highest number.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    // The prefix "/usr/lib/postgresql/" is 20 characters long, so atoi starts at the version and
    // stops at the next slash. Comparing numbers puts 9 before 16, where comparing text would put
    // it after.
    return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);
  });
  return dirs.back();
}

PostgresServer::PostgresServer() : bin_(binDir()), port_(freeTcpPort()) {
  std::string folder = (std::filesystem::temp_directory_path() / "orva_pg_XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = folder;
  // mkdtemp makes the folder accessible to its owner alone, so it must change hands before initdb
  // runs as postgres and creates data inside it.
  chownToPostgres(dir_);
  std::string out;
  // Local (socket) connections are the test's own and trusted; every TCP
  // connection needs its password.
  const int status = asPostgres(bin_ + "/initdb -D " + dir_ + "/data -U postgres -E UTF8 " +
                                    "--no-locale --no-sync --auth-local=trust " +
                                    "--auth-host=scram-sha-256",
                                &out);
  if (status != 0) throw std::runtime_error("initdb failed: " + out);
}

PostgresServer::~PostgresServer() {
  if (running_) {
    std::string out;
    // An immediate stop skips the orderly shutdown work, which would be wasted on a folder that is
    // deleted next. The wait matters: the server must be gone before its files are removed.
    asPostgres(bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop", &out);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PostgresServer::start(bool tls, const std::string& settings) {
  // The whole string ends up between single quotes in the pg_ctl command, so `settings` must not
  // contain one. The -k folder is the one sql() passes to psql as its host. With fsync off, data
  // may be lost in a machine crash, which a temporary cluster can afford.
  std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                        " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200 " +
                        settings;
  if (tls) {
    // The pair is made at the first TLS start and reused by later ones, so a client that has
    // stored the certificate still accepts the server after a restart. openssl runs as the caller,
    // hence the change of owner; the server also refuses a key file with loose permissions.
    if (!certificate_) {
      const std::string made =
          run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
              dir_ + "/server.key' -out '" + dir_ + "/server.crt' 2>&1");
      if (!std::filesystem::exists(dir_ + "/server.crt")) {
        throw std::runtime_error("openssl made no certificate: " + made);
      }
      chownToPostgres(dir_ + "/server.key");
      chownToPostgres(dir_ + "/server.crt");
      ::chmod((dir_ + "/server.key").c_str(), 0600);
      certificate_ = true;
    }
    options += " -c ssl=on -c ssl_cert_file=" + dir_ + "/server.crt -c ssl_key_file=" + dir_ +
               "/server.key";
  }
  std::string out;
  // The -l log file does more than keep messages: without it the server would inherit the pipe
  // that asPostgres() reads, and that read would not end while the server lives.
  const int status = asPostgres(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                                    "/server.log -w -t 60 -o '" + options + "' start",
                                &out);
  if (status != 0) {
    throw std::runtime_error("the PostgreSQL server did not start: " + out +
                             readAll(dir_ + "/server.log"));
  }
  running_ = true;
}

void PostgresServer::stop() {
  if (!running_) return;
  std::string out;
  asPostgres(bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w -t 60 stop", &out);
  running_ = false;
}

std::string PostgresServer::sql(const std::string& sql, const std::string& db) const {
  // Through a file: no quoting of the statement in a shell.
  char name[] = "/tmp/orva_pg_sql_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  // The file belongs to the caller, so psql is started with run() and not as the postgres user; -U
  // postgres together with the socket's trust rule still makes it the superuser.
  std::ofstream(name, std::ios::trunc) << sql;
  // -X keeps a personal psqlrc from changing the output, and ON_ERROR_STOP ends the script at its
  // first failing statement. Each row ends in a newline: SELECT 1, 2 returns "1|2\n".
  const std::string out = run(bin_ + "/psql -X -q -At -v ON_ERROR_STOP=1 -h " + dir_ + " -p " +
                              std::to_string(port_) + " -U postgres -d '" + db + "' -f " + name +
                              " 2>&1");
  ::unlink(name);
  return out;
}

void PostgresServer::createRole(const std::string& role, const std::string& password) const {
  // Both values go into the statement unchanged, so the role must be a plain identifier and the
  // password free of single quotes.
  sql("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'");
}

}  // namespace orva::testing
