/*
 * Answers record requests from the store and serves measurement pictures from disk. A listing
 * takes the ids first, cuts the text of an empty envelope in two and gives both halves and the ids
 * to a streamed body; next() then sends head, batches and tail while readBatch() walks the ids,
 * and the count of records already sent decides where a comma goes. A delete checks the whole id
 * list before it touches the store. The image path opens the folder, then the file inside it, and
 * gives the loop a turn between reads.
 */
#include "api/record_endpoints.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app_context.h"
#include "controllers/database_controller.h"
#include "orva_log/logging.h"

namespace orva::api {

namespace asio = boost::asio;

namespace {

// Bytes read from an image file per turn of the loop: other clients are
// served between the pieces of a large file.
constexpr size_t kImagePiece = 256 * 1024;

// Nesting of a JSON value, counted without recursion.
size_t depthOf(const ordered_json& value) {
  size_t deepest = 0;
  // A stack on the heap holds the values still to visit, so hostile nesting cannot exhaust the
  // call stack. A scalar counts as 1, and [[7]] gives 3.
  std::vector<std::pair<const ordered_json*, size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (node->is_structured()) {
      for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

// An element of idList as the refusal names it: text without quotes, other
// values as JSON; a structure too deep to write back is named by its kind.
std::string elementText(const ordered_json& element) {
  if (element.is_string()) return element.get<std::string>();
  // Writing JSON recurses once per level, so the depth is measured before dumpJson sees the value.
  if (element.is_structured() && depthOf(element) > 32) {
    return std::string("(nested ") + element.type_name() + ")";
  }
  return dumpJson(element);
}

// An integer from the store becomes a double, so 12 is written as 12.0; null and text pass
// unchanged.
ordered_json realOf(const ordered_json& v) {
  return v.is_number() ? ordered_json(v.get<double>()) : v;
}

// Owns one descriptor and closes it on whichever co_return ends the coroutine. Copying is deleted
// because two owners would close the same number twice.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

HttpResponse imageNotFound() { return envelopeResponse(404, 404, nullptr, "Image not found"); }

}  // namespace

ordered_json apiRecordOf(ordered_json row) {
  // Each column is moved out of the row: a listing of every record is the
  // largest answer the station gives.
  auto column = [&row](const char* name) {
    // A missing column reads as null. The value is moved out, so a column can be taken only once.
    auto it = row.find(name);
    return it == row.end() ? ordered_json(nullptr) : std::move(*it);
  };
  ordered_json record = ordered_json::object();
  // The ordered object keeps its members in a vector; room for the twelve keys below spares
  // regrowth for each record.
  record.get_ref<ordered_json::object_t&>().reserve(12);
  record["id"] = column("id");
  record["length"] = realOf(column("length"));
  record["width"] = realOf(column("width"));
  record["height"] = realOf(column("height"));
  record["weight"] = realOf(column("weight"));
  record["temperature"] = realOf(column("temperature"));
  record["sn"] = column("sn");
  record["createdAt"] = column("created_at");
  record["deviceId"] = column("device_id");
  record["measurementType"] = column("measurement_type");
  record["calibrationData"] = column("calibration_data");
  ordered_json image = column("image");
  // Only the image turns null into an empty string; the other columns keep their null.
  record["image"] = image.is_null() ? ordered_json("") : std::move(image);
  return record;
}

// With the replace handler, invalid UTF-8 in a stored text is written as U+FFFD instead of
// throwing in the middle of a listing.
JsonAppender::JsonAppender(std::string& out)
    : writer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
              ordered_json::error_handler_t::replace) {}

RecordListingBody::RecordListingBody(std::string what, std::string head, std::string tail)
    : what_(std::move(what)), head_(std::move(head)), tail_(std::move(tail)) {}

// The head travels with the first batch and the tail with the first empty one. An empty store thus
// gives head and tail in one piece; 1200 records that all still exist give pieces of 500, 500 and
// 200, then the tail, then nullopt.
asio::awaitable<std::optional<std::string>> RecordListingBody::next() {
  if (done_) co_return std::nullopt;
  DatabaseController::WrittenBatch batch;
  try {
    batch = co_await readBatch();
  } catch (const std::exception& e) {
    logLine("[API Server] " + what_ + " cut short after " + std::to_string(sent_) +
            " records: " + e.what());
    throw;
  }
  // The exchange leaves head_ empty, so it goes out once, and later batches are moved on without a
  // copy.
  std::string piece = std::exchange(head_, {});
  if (batch.rows == 0) {
    done_ = true;
    co_return piece + tail_;
  }
  // Raised only after readBatch() has returned, so that during a read sent() counts the earlier
  // batches alone.
  sent_ += batch.rows;
  if (piece.empty()) co_return std::move(batch.text);
  co_return piece + batch.text;
}

void RecordListingBody::clientLeft() {
  logLine("[API Server] " + what_ + " stopped after " + std::to_string(sent_) +
          " records: the client left");
}

namespace {

// GET /v1/record's records, by the ids taken when the request came: records
// deleted meanwhile are left out, records added meanwhile wait for the next
// listing.
class RecordListBody final : public RecordListingBody {
 public:
  RecordListBody(std::shared_ptr<DatabaseController> database, std::vector<int64_t> ids,
                 std::string head, std::string tail)
      : RecordListingBody("/v1/record listing", std::move(head), std::move(tail)),
        database_(std::move(database)),
        ids_(std::move(ids)) {}

 private:
  asio::awaitable<DatabaseController::WrittenBatch> readBatch() override {
    DatabaseController::WrittenBatch batch;
    // A batch whose records were all deleted meanwhile is no end.
    while (batch.rows == 0 && next_ < ids_.size()) {
      // With 1200 ids the slices are 0 to 500, 500 to 1000 and 1000 to 1200.
      const std::size_t end = std::min(ids_.size(), next_ + kListingBatch);
      std::vector<int64_t> ids(ids_.begin() + static_cast<std::ptrdiff_t>(next_),
                               ids_.begin() + static_cast<std::ptrdiff_t>(end));
      next_ = end;
      // The text one dump of the whole list gives: records separated by
      // commas, and by one from the records sent before.
      DatabaseController::BatchWriter write = [comma = sent() > 0](
                                                  std::vector<DatabaseController::Record>& rows) {
        std::string text;
        JsonAppender json(text);
        // The flag was captured by value before the read, so the store's thread never touches this
        // object. A leading comma is written only when an earlier batch had rows; deciding by
        // position in the ids would go wrong if the first 500 were all deleted.
        bool first = !comma;
        for (auto& row : rows) {
          if (!first) text += ',';
          first = false;
          json.append(apiRecordOf(std::move(row)));
        }
        return text;
      };
      batch = co_await database_->writeMeasurementsById(std::move(ids), std::move(write));
    }
    co_return batch;
  }

  std::shared_ptr<DatabaseController> database_;
  std::vector<int64_t> ids_;
  std::size_t next_ = 0;
};

}  // namespace

asio::awaitable<HttpResponse> handleRecordList(AppContext& context, const HttpRequest&) {
  std::string failure;
  try {
    auto database =
        co_await context.registry().lookupController<DatabaseController>();
    // Only ids are held for the whole listing; the rows are read batch by batch later. A failure
    // up to here still gets a 500, while one during streaming can only cut the answer short.
    std::vector<int64_t> ids = co_await database->getMeasurementIds();
    // The envelope's own text around the records, so the streamed body is
    // the very text one dump of the whole envelope gives.
    ordered_json data = ordered_json::object();
    data["recordList"] = ordered_json::array();
    const std::string whole =
        dumpJson(envelope(200, std::move(data), "Successfully retrieved measurement records"));
    // The cut falls between the brackets: {"recordList":[]} would become {"recordList":[ and ]}.
    const std::size_t list = whole.find("[]");
    HttpResponse response = jsonTextResponse(200, std::string());
    // The body shares ownership of the controller and owns the ids, because it is read after this
    // coroutine has ended.
    response.streamed = std::make_shared<RecordListBody>(
        std::move(database), std::move(ids), whole.substr(0, list + 1), whole.substr(list + 1));
    co_return response;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return envelopeResponse(500, 500, nullptr,
                             "Failed to retrieve measurement records: " + failure);
}

asio::awaitable<HttpResponse> handleRecordCount(AppContext& context, const HttpRequest&) {
  std::string failure;
  try {
    auto database =
        co_await context.registry().lookupController<DatabaseController>();
    ordered_json data = ordered_json::object();
    data["count"] = co_await database->getRecordCount();
    co_return envelopeResponse(200, 200, std::move(data), "Successfully retrieved record count");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return envelopeResponse(500, 500, nullptr, "Failed to retrieve record count: " + failure);
}

asio::awaitable<HttpResponse> handleRecordDelete(AppContext& context,
                                                 const HttpRequest& request) {
  auto body = readJsonObjectBody(request, "Received delete records request body: ");
  if (auto* refusal = std::get_if<BodyRefusal>(&body)) {
    co_return envelopeResponse(refusal->code, refusal->code, nullptr, refusal->info);
  }
  const ordered_json& json = std::get<ordered_json>(body);
  auto refuse = [](std::string info) {
    return envelopeResponse(400, 400, nullptr, std::move(info));
  };
  if (!json.contains("idList")) co_return refuse("Missing required field: idList");
  // A reference into body, which stays in the coroutine frame and so outlives the waits below.
  const ordered_json& idList = json["idList"];
  if (!idList.is_array()) co_return refuse("idList must be an array");
  if (idList.empty()) co_return refuse("idList cannot be empty");
  std::vector<int64_t> ids;
  ids.reserve(idList.size());
  for (size_t i = 0; i < idList.size(); ++i) {
    const ordered_json& element = idList[i];
    // True for signed and unsigned integers; 3.0, true and "7" are refused. One bad element
    // refuses the whole request before anything is deleted.
    if (!element.is_number_integer()) {
      co_return refuse("All elements in idList must be integers. Found invalid element at index " +
                       std::to_string(i) + ": " + elementText(element));
    }
    // An id beyond the store's integers names no record; it still counts
    // as requested.
    if (element.is_number_unsigned() &&
        element.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      // For [5, 9223372036854775808] only 5 reaches the store. Without the skip, the conversion to
      // int64_t would wrap to a negative id.
      continue;
    }
    ids.push_back(element.get<int64_t>());
  }

  std::string failure;
  try {
    auto database =
        co_await context.registry().lookupController<DatabaseController>();
    const int64_t deleted = co_await database->deleteMeasurements(ids);
    // Taken from the request, not from ids, so skipped and repeated elements count too.
    const size_t requested = idList.size();
    ordered_json data = ordered_json::object();
    data["deletedCount"] = deleted;
    data["requestedCount"] = requested;
    data["idList"] = idList;
    co_return envelopeResponse(200, 200, std::move(data),
                               "Successfully deleted " + std::to_string(deleted) + " out of " +
                                   std::to_string(requested) + " requested records");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logLine("DatabaseController error: " + failure);
  co_return envelopeResponse(500, 500, nullptr, internalErrorInfo(failure));
}

std::string imageContentType(std::string_view filename) {
  std::string lower(filename);
  // tolower is undefined for negative values, hence the cast for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto endsWith = [&lower](std::string_view tail) { return lower.ends_with(tail); };
  if (endsWith(".jpg") || endsWith(".jpeg")) return "image/jpeg";
  if (endsWith(".gif")) return "image/gif";
  // The fallback for all other endings; the content is not looked at.
  return "image/png";
}

asio::awaitable<HttpResponse> handleImage(AppContext& context, const HttpRequest&,
                                          std::string_view filename) {
  // The name must be a single path component. A zero byte is refused because c_str() would end the
  // name there and open a different file.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find('/') != std::string_view::npos ||
      filename.find('\\') != std::string_view::npos ||
      filename.find('\0') != std::string_view::npos) {
    co_return imageNotFound();
  }
  const std::filesystem::path folder = DatabaseController::imageFolder(context.programDir());
  // The file is opened relative to this descriptor. O_NOFOLLOW guards only the last component,
  // which suffices since the name has no slash.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) co_return imageNotFound();
  const FileCloser closeDir(dir);
  // No symlink is followed out of the folder and nothing but a regular
  // file is read; a FIFO put there must not block the loop on open.
  const std::string name(filename);
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, as later calls may overwrite errno.
    const int error = errno;
    // These errors say the file could not be opened, not that it is absent, so they give 500.
    // Others, such as ENOENT or the ELOOP of a symlink, give 404.
    if (error == EACCES || error == EMFILE || error == ENFILE || error == EIO) {
      co_return envelopeResponse(500, 500, nullptr,
                                 std::string("Failed to load image: ") + std::strerror(error));
    }
    co_return imageNotFound();
  }
  const FileCloser closeFile(fd);
  struct stat info {};
  // Checks the open descriptor rather than the name, so the file examined is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) co_return imageNotFound();

  std::string bytes;
  // Only a hint: the loop reads until end of file, so a size that changes meanwhile does no harm.
  bytes.reserve(static_cast<size_t>(info.st_size));
  std::vector<char> piece(kImagePiece);
  for (;;) {
    // A 600 KiB file usually comes as 256, 256 and 88 KiB, then 0 ends the loop.
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return envelopeResponse(500, 500, nullptr,
                                 std::string("Failed to load image: ") + std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(piece.data(), static_cast<size_t>(n));
    // Posting to its own executor queues this coroutine behind handlers already waiting.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  HttpResponse response = binaryResponse(200, imageContentType(filename), std::move(bytes));
  response.set(boost::beast::http::field::access_control_allow_origin, "*");
  co_return response;
}

}  // namespace orva::api
