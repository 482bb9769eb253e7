// The record endpoints (list, count, delete by id, through the record store)
// and the measurement images the plugin saved under "Images/".
//
// Thread: loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_response.h"
#include "controllers/database_controller.h"
#include "http/http_session.h"

namespace orva {
class AppContext;
}

namespace orva::api {

boost::asio::awaitable<HttpResponse> handleRecordList(AppContext& context,
                                                       const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleRecordCount(AppContext& context,
                                                        const HttpRequest& request);
boost::asio::awaitable<HttpResponse> handleRecordDelete(AppContext& context,
                                                         const HttpRequest& request);
// Serves `filename` from the images folder of the station folder.
boost::asio::awaitable<HttpResponse> handleImage(AppContext& context, const HttpRequest& request,
                                                 std::string_view filename);

// One row of the store as the API shows it.
ordered_json apiRecordOf(ordered_json row);

// Compact JSON text of value after value, appended to one string exactly as
// dumpJson writes each: a listing of thousands of values then costs no
// string and no writer per value. `out` must outlive the appender.
class JsonAppender {
 public:
  explicit JsonAppender(std::string& out);
  void append(const ordered_json& value) { writer_.dump(value, false, false, 0); }

 private:
  nlohmann::detail::serializer<ordered_json> writer_;
};

// Records a listing reads from the store per turn: a batch is small enough
// to hold (some hundred kilobytes of text), large enough that a chunk
// carries a useful share of the answer.
inline constexpr std::size_t kListingBatch = 500;

// The body of a listing that may hold every record of the store (GET
// /v1/record, the CSV of GET /v2/measurements), streamed: a batch at a time
// is read and written as text on the store's thread, so neither the
// station's memory nor its other clients wait for the whole store. The
// pieces are `head`, the text of each batch, then `tail`.
//
// A failure of the store after the header went out is logged with the
// number of records sent and ends the answer without its last chunk; a
// client that leaves is logged the same way, and no further batch is read.
class RecordListingBody : public BodyStream {
 public:
  boost::asio::awaitable<std::optional<std::string>> next() final;
  void clientLeft() final;

 protected:
  // `what` names the listing in the log ("/v1/record listing").
  RecordListingBody(std::string what, std::string head, std::string tail);
  // The next batch of the listing, written; none (no rows) once every row
  // was read. On the loop; throws when the store fails.
  virtual boost::asio::awaitable<DatabaseController::WrittenBatch> readBatch() = 0;
  // Records handed to the session so far.
  std::size_t sent() const { return sent_; }

 private:
  std::string what_;
  std::string head_;
  std::string tail_;
  std::size_t sent_ = 0;
  bool done_ = false;
};

// "image/jpeg", "image/gif" or "image/png" by the name's ending, in any case.
std::string imageContentType(std::string_view filename);

}  // namespace orva::api
