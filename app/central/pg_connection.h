// One connection to the central PostgreSQL database, for the shipper's
// thread. Every wait (the connect, each statement) is bounded and can be
// cut short from another thread, so a server that stops answering mid-way
// never holds the station's exit, and a lost connection is an error the
// caller sees rather than a thread that hangs.
//
// Thread: one thread uses a connection; only `Waker::wake` is for others.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace orva::central {

// A failure of the central database or of the way to it; the text is
// libpq's or the server's, first line only.
class PgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The wait was cut short by Waker::wake.
class PgWoken : public std::runtime_error {
 public:
  PgWoken() : std::runtime_error("woken") {}
};

// An event file descriptor: readable once woken until drained.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // Any thread.
  void wake();
  // Empties the wake-up. True when there was one.
  bool drain();
  int fd() const { return fd_; }
  // Waits up to `limit` for a wake-up; true when woken (and drains it).
  bool sleepFor(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

class PgResult {
 public:
  explicit PgResult(pg_result* result) : result_(result) {}
  int rows() const;
  // "" for NULL.
  std::string text(int row, int column) const;
  bool isNull(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

class PgConnection {
 public:
  // `conninfo` is a libpq connection string; `waker` cuts waits short.
  // `limit` bounds every statement; a connect has 10 s.
  PgConnection(std::string conninfo, Waker& waker,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Throws PgError or PgWoken; the connection is closed then.
  void connect();
  bool isOpen() const { return conn_ != nullptr; }
  void close();

  // Runs one statement with text parameters ($1, ...; nullopt is NULL), or
  // without parameters any number of statements separated by ";". A
  // statement the server refuses, a lost connection or a wait past the
  // limit throws PgError; the connection is closed on anything but a
  // refused statement, which leaves an open transaction aborted.
  PgResult exec(const std::string& sql, const std::vector<std::optional<std::string>>& params = {});
  // The same, with every parameter's bytes sent as they are (binary
  // format): a bytea parameter then travels without an escape or encoding,
  // and other types take their binary form.
  PgResult execBinary(const std::string& sql, const std::vector<std::string>& params);

  // Whether the connection runs over TLS.
  bool usesTls() const;

 private:
  // Waits until the socket is ready for `events` or the deadline; throws on
  // a wake-up or the deadline.
  void waitSocket(short events, std::chrono::steady_clock::time_point deadline, const char* what,
                  std::chrono::milliseconds limit);
  [[noreturn]] void fail(const std::string& what);
  PgResult run(const std::string& sql, const std::vector<const char*>& values,
               const std::vector<int>& lengths, const std::vector<int>& formats);

  std::string conninfo_;
  Waker& waker_;
  std::chrono::milliseconds limit_;
  pg_conn* conn_ = nullptr;
};

// The first line of a libpq message, without the "ERROR:  " style noise of
// several spaces.
std::string firstLineOf(const char* message);

}  // namespace orva::central
