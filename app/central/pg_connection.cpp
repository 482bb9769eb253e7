#include "central/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orva::central {

namespace {

using Clock = std::chrono::steady_clock;

// The connect has a limit of its own, shorter than a statement's: a server
// that does not answer a connect is not coming back within the minute,
// whereas a large batch may take a while to write.
constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(10);

}  // namespace

std::string firstLineOf(const char* message) {
  std::string text = message != nullptr ? message : "";
  text = text.substr(0, text.find('\n'));
  // The server pads its severity ("FATAL:  ...") with two spaces.
  for (size_t at = text.find("  "); at != std::string::npos; at = text.find("  ", at)) {
    text.erase(at, 1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// ------------------------------------------------------------------- Waker

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

Waker::~Waker() { ::close(fd_); }

void Waker::wake() {
  const uint64_t one = 1;
  // A full counter is still a wake-up; nothing to do about a failure here.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Waker::drain() {
  uint64_t value = 0;
  return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool Waker::sleepFor(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, limit.count())));
  return n > 0 && drain();
}

// ---------------------------------------------------------------- PgResult

void PgResult::Clear::operator()(pg_result* r) const { PQclear(r); }

int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }

std::string PgResult::text(int row, int column) const {
  if (!result_ || PQgetisnull(result_.get(), row, column)) return "";
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

bool PgResult::isNull(int row, int column) const {
  return !result_ || PQgetisnull(result_.get(), row, column) != 0;
}

// ------------------------------------------------------------ PgConnection

PgConnection::PgConnection(std::string conninfo, Waker& waker, std::chrono::milliseconds limit)
    : conninfo_(std::move(conninfo)), waker_(waker), limit_(limit) {}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

void PgConnection::fail(const std::string& what) {
  std::string message = conn_ != nullptr ? firstLineOf(PQerrorMessage(conn_)) : "";
  if (message.empty()) message = what;
  close();
  throw PgError(message);
}

void PgConnection::waitSocket(short events, Clock::time_point deadline, const char* what,
                              std::chrono::milliseconds limit) {
  for (;;) {
    const int socket = PQsocket(conn_);
    if (socket < 0) fail(std::string("no socket while ") + what);
    pollfd fds[2] = {{socket, events, 0}, {waker_.fd(), POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      close();
      throw PgError(std::string("no answer within ") +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                    " s while " + what);
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) {
      close();
      throw PgWoken();
    }
    if (fds[0].revents != 0) return;
  }
}

void PgConnection::connect() {
  close();
  // Defaults first: the station's connection string overrides them, and
  // what it names (host, database, TLS, the password file) is its own.
  const char* keys[] = {"fallback_application_name", "dbname", nullptr};
  const char* values[] = {"orva-station", conninfo_.c_str(), nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (conn_ == nullptr) throw PgError("out of memory for a connection");
  if (PQstatus(conn_) == CONNECTION_BAD) fail("connection refused by libpq");
  // The server's notices (a table that exists already, skipped) would go
  // to standard error line by line; what matters reaches the log as errors.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  const auto deadline = Clock::now() + kConnectLimit;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) fail("connection failed");
    waitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, "connecting",
               kConnectLimit);
    state = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) fail("cannot use the connection without blocking");
}

bool PgConnection::usesTls() const { return conn_ != nullptr && PQsslInUse(conn_) != 0; }

PgResult PgConnection::exec(const std::string& sql,
                            const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return run(sql, values, {}, {});
}

PgResult PgConnection::execBinary(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  values.reserve(params.size());
  lengths.reserve(params.size());
  for (const auto& p : params) {
    values.push_back(p.data());
    lengths.push_back(static_cast<int>(p.size()));
  }
  return run(sql, values, lengths, std::vector<int>(params.size(), 1));
}

PgResult PgConnection::run(const std::string& sql, const std::vector<const char*>& values,
                           const std::vector<int>& lengths, const std::vector<int>& formats) {
  if (conn_ == nullptr) throw PgError("not connected");
  // Without parameters the simple protocol, which takes several statements
  // at once (a migration); with them the extended one, where every value
  // travels apart from the text.
  const int sent = values.empty()
                       ? PQsendQuery(conn_, sql.c_str())
                       : PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                           nullptr, values.data(),
                                           lengths.empty() ? nullptr : lengths.data(),
                                           formats.empty() ? nullptr : formats.data(), 0);
  if (sent == 0) {
    fail("the statement could not be sent");
  }
  const auto deadline = Clock::now() + limit_;
  // A large statement leaves the buffer in parts; the server's answers are
  // read meanwhile so that neither side waits for the other.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) fail("the statement could not be sent");
    waitSocket(POLLIN | POLLOUT, deadline, "sending", limit_);
    if (PQconsumeInput(conn_) == 0) fail("the connection was lost");
  }
  pg_result* last = nullptr;
  std::string refused;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      waitSocket(POLLIN, deadline, "waiting for the answer", limit_);
      if (PQconsumeInput(conn_) == 0) {
        PQclear(last);
        fail("the connection was lost");
      }
    }
    pg_result* r = PQgetResult(conn_);
    if (r == nullptr) break;
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && refused.empty()) {
      refused = firstLineOf(PQresultErrorMessage(r));
      if (refused.empty()) refused = PQresStatus(status);
    }
    PQclear(last);
    last = r;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    PQclear(last);
    fail(refused.empty() ? "the connection was lost" : refused);
  }
  PgResult result(last);
  if (!refused.empty()) throw PgError(refused);
  return result;
}

}  // namespace orva::central
