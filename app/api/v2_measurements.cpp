/*
 * Takes, lists, fetches and deletes measurements over HTTP and serves their images. v2RecordOf
 * turns a store row into the public form of a record; the JSON answers add units to it, and the
 * CSV listing writes the same members as columns. A request is checked first, then the
 * DatabaseController is looked up and awaited, and what it throws becomes a 500, except after a
 * measurement that is already stored. A CSV listing outlives its handler: CsvBody owns what it
 * needs and reads further batches while the answer is sent.
 */
#include "api/v2_measurements.h"

#include <boost/beast/http/field.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/measure_endpoint.h"
#include "api/problem.h"
#include "api/record_endpoints.h"
#include "api/v2_query.h"
#include "app_context.h"
#include "controllers/database_controller.h"
#include "metrics/station_metrics.h"
#include "orva_log/logging.h"

namespace orva::api {

namespace asio = boost::asio;

namespace {

// These bound a JSON page only; the CSV listing runs through the whole selection in batches of
// kListingBatch.
constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMaxLimit = 1000;

HttpResponse badRequest(std::string_view detail) {
  return problemResponse(400, "Bad Request", detail);
}
HttpResponse notFound(std::string_view detail) { return problemResponse(404, "Not Found", detail); }
HttpResponse internalError(std::string_view detail) {
  return problemResponse(500, "Internal Server Error", detail);
}

ordered_json units() {
  ordered_json out = ordered_json::object();
  out["length"] = "mm";
  out["weight"] = "kg";
  return out;
}

// To `perUnit` steps per unit (10: 0.1 mm). Divided, not multiplied by
// the step, so the result is the double nearest the decimal and is written
// with no stray digits (0.013, not 0.013000000000000001).
ordered_json rounded(const ordered_json& value, double perUnit) {
  if (!value.is_number()) return nullptr;
  // Example: 123.456 at 10 steps becomes 1234.56, then 1235, then 123.5; 0.0126 at 1000 becomes
  // 12.6, then 13, then 0.013. Halves go away from zero. A value that is no number has already
  // become null above, so a missing size is not shown as 0.
  return std::round(value.get<double>() * perUnit) / perUnit;
}

ordered_json textOrNull(const ordered_json& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || !it->is_string() ? ordered_json(nullptr) : *it;
}

// A path parameter that names a record: a positive decimal integer.
std::optional<int64_t> idOf(std::string_view text) {
  int64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  // from_chars stops at the first character it cannot use, so `stop != end` refuses "12x", and a
  // number too large for int64_t sets the error. "007" passes as 7; "0", "-5" and "+5" do not.
  if (text.empty() || text.front() == '-' || error != std::errc() || stop != end || id <= 0) {
    return std::nullopt;
  }
  return id;
}

HttpResponse noSuchId(std::string_view text) {
  return notFound("No measurement with id \"" + std::string(text) + "\"");
}

std::optional<std::string> integerRefusal(std::string_view name, std::string_view text,
                                          int64_t least, int64_t most, int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // `value` is of use only when nullopt is returned. The whole text must be the number and both
  // bounds are allowed: for a limit, "1" and "1000" pass, while "1001", "10x" and an empty text
  // are refused.
  if (text.empty() || error != std::errc() || stop != end || value < least || value > most) {
    return std::string(name) + " must be an integer from " + std::to_string(least) + " to " +
           std::to_string(most) + ", not \"" + std::string(text) + "\"";
  }
  return std::nullopt;
}

// A value in a CSV field: RFC 4180 quoting when the text holds a comma, a
// quote or a line break; numbers as JSON writes them; null as nothing.
void appendCsvField(std::string& out, JsonAppender& json, const ordered_json& value) {
  if (value.is_null()) return;
  // `json` must have been made over the same `out`, as csvLines does, or numbers would land in
  // another string than the commas.
  if (!value.is_string()) return json.append(value);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    // A quote inside the field is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

constexpr std::string_view kCsvType = "text/csv; charset=utf-8";

// The order must be the one in which v2RecordOf adds its members, because appendCsvRow writes
// values by position and does not look at the keys. A member added there needs its name here at
// the same place, or the values move under the wrong headings.
const std::vector<const char*>& csvColumns() {
  static const std::vector<const char*> columns = {
      "id",        "station_id",  "barcode",          "length_mm", "width_mm", "height_mm",
      "weight_kg", "measured_at", "measurement_type", "device",    "image"};
  return columns;
}

// `record` as v2RecordOf makes it: its keys are the columns, in their order.
void appendCsvRow(std::string& out, JsonAppender& json, const ordered_json& record) {
  bool first = true;
  for (const ordered_json& value : record) {
    if (!first) out += ',';
    first = false;
    appendCsvField(out, json, value);
  }
  out += "\r\n";
}

// The text of a batch of rows as CSV lines.
std::string csvLines(std::vector<DatabaseController::Record>& rows,
                     const std::filesystem::path& images) {
  std::string text;
  JsonAppender json(text);
  for (const auto& row : rows) appendCsvRow(text, json, v2RecordOf(row, images));
  return text;
}

// The whole selection as CSV, page by page in keyset order, so records
// added or deleted while it streams neither shift nor repeat a row.
class CsvBody final : public RecordListingBody {
 public:
  CsvBody(std::shared_ptr<DatabaseController> database, DatabaseController::Selection selection,
          std::filesystem::path images, DatabaseController::WrittenBatch first)
      : RecordListingBody("/v2/measurements CSV listing", headerRow(), std::string()),
        database_(std::move(database)),
        selection_(std::move(selection)),
        images_(std::move(images)),
        pending_(std::move(first)) {}

  static std::string headerRow() {
    std::string text;
    for (const char* column : csvColumns()) {
      if (!text.empty()) text += ',';
      text += column;
    }
    return text + "\r\n";
  }

  // The function owns its copy of the folder path, so it does not depend on the caller's variable.
  // The list handler uses it for the first batch and readBatch for the rest, which gives all rows
  // the same form.
  static DatabaseController::BatchWriter writer(std::filesystem::path images) {
    return [images = std::move(images)](std::vector<DatabaseController::Record>& rows) {
      return csvLines(rows, images);
    };
  }

 private:
  // Each call gives one batch. The first one comes from pending_, later ones from the store, and
  // once more_ is false the batch is returned with nothing read into it.
  asio::awaitable<DatabaseController::WrittenBatch> readBatch() override {
    DatabaseController::WrittenBatch batch;
    if (pending_) {
      batch = std::move(*pending_);
      pending_.reset();
    } else if (more_) {
      batch = co_await database_->writeMeasurements(selection_, writer(images_));
    }
    // A short page is the last one.
    more_ = batch.rows == selection_.limit && batch.lastId.has_value();
    // The next read starts after the last id handed out. When the final page happens to be exactly
    // full, more_ stays true and one further read finds no rows, which ends the listing.
    if (more_) selection_.afterId = batch.lastId;
    co_return batch;
  }

  std::shared_ptr<DatabaseController> database_;
  // Filters and order stay as the client gave them; afterId moves on with each full batch and is
  // the listing's only position.
  DatabaseController::Selection selection_;
  std::filesystem::path images_;
  std::optional<DatabaseController::WrittenBatch> pending_;
  bool more_ = true;
};

bool wantsCsv(const HttpRequest& request, const std::optional<std::string>& format) {
  // An explicit format wins over the Accept header: format=json gives JSON even to a client that
  // accepts text/csv. Without it, a mention of text/csv in Accept is enough.
  if (format) return *format == "csv";
  const auto accept = request[boost::beast::http::field::accept];
  return accept.find("text/csv") != std::string_view::npos;
}

// A problem with the measurement that was taken but not stored.
HttpResponse notStoredProblem(const std::string& why, const ordered_json& result) {
  // The values are sent along because the store does not have them, and the client would otherwise
  // have to measure again. `result` must hold each key read here, since [] on a const JSON object
  // does not handle a missing one. Sizes are rounded as in v2RecordOf.
  ordered_json measurement = ordered_json::object();
  measurement["barcode"] = result["sn"];
  measurement["length_mm"] = rounded(result["length"], 10);
  measurement["width_mm"] = rounded(result["width"], 10);
  measurement["height_mm"] = rounded(result["height"], 10);
  measurement["weight_kg"] = rounded(result["weight"], 1000);
  measurement["weight_status"] = result["weight_status"];
  ordered_json body = ordered_json::object();
  body["type"] = "about:blank";
  body["title"] = "Internal Server Error";
  body["status"] = 500;
  body["detail"] = std::string(kNotStoredText) + why;
  body["measurement"] = std::move(measurement);
  body["units"] = units();
  HttpResponse response = jsonTextResponse(500, dumpJson(body));
  response.set(boost::beast::http::field::content_type, kProblemType);
  return response;
}

}  // namespace

// The time text is kept as it is and only its zone is added. An offset of -12600 s has the
// magnitude 12600, hence 3 hours and 1800 s left, or 30 minutes: "-03:30". The sign is taken off
// first, because / and % on a negative number would give negative parts. An unreadable time gives
// nullopt.
std::optional<std::string> measuredAtOf(std::string_view createdAt) {
  const auto instant = DatabaseController::instantOfCreatedAt(createdAt);
  if (!instant) return std::nullopt;
  const int32_t offset = instant->offsetSeconds;
  const int32_t magnitude = offset < 0 ? -offset : offset;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  return std::string(createdAt) + zone;
}

ordered_json v2RecordOf(const ordered_json& row, const std::filesystem::path& images) {
  ordered_json record = ordered_json::object();
  // An ordered object keeps its members in a vector, so room for the 11 members is made once and
  // adding them moves nothing.
  record.get_ref<ordered_json::object_t&>().reserve(11);
  const ordered_json id = row.value("id", ordered_json(nullptr));
  record["id"] = id;
  record["station_id"] = textOrNull(row, "station_id");
  record["barcode"] = textOrNull(row, "sn");
  record["length_mm"] = rounded(row.value("length", ordered_json(nullptr)), 10);
  record["width_mm"] = rounded(row.value("width", ordered_json(nullptr)), 10);
  record["height_mm"] = rounded(row.value("height", ordered_json(nullptr)), 10);
  record["weight_kg"] = rounded(row.value("weight", ordered_json(nullptr)), 1000);
  const ordered_json createdAt = textOrNull(row, "created_at");
  std::optional<std::string> measuredAt;
  if (createdAt.is_string()) measuredAt = measuredAtOf(createdAt.get<std::string>());
  record["measured_at"] = measuredAt ? ordered_json(*measuredAt) : ordered_json(nullptr);
  record["measurement_type"] = textOrNull(row, "measurement_type");
  record["device"] = textOrNull(row, "device_id");
  ordered_json image = nullptr;
  const ordered_json tag = textOrNull(row, "calibration_data");
  if (tag.is_string() && id.is_number_integer()) {
    if (auto name = DatabaseController::imageNameOfTag(tag.get<std::string>())) {
      std::error_code ignored;
      // The link is given only when the tag names an image and the file is there now, which costs
      // one file system look per such record. With the error_code form a failed look does not
      // throw and leaves the image null.
      if (std::filesystem::is_regular_file(images / *name, ignored)) {
        image = "/v2/measurements/" + std::to_string(id.get<int64_t>()) + "/image";
      }
    }
  }
  record["image"] = std::move(image);
  return record;
}

asio::awaitable<HttpResponse> handleV2MeasurementCreate(AppContext& context,
                                                        const HttpRequest& request,
                                                        std::chrono::steady_clock::duration limit) {
  std::optional<std::string> barcode;
  // The body is optional: without one, or with a barcode that is missing or null, the measurement
  // runs with no barcode given.
  if (!request.body().empty()) {
    auto body = readJsonObjectBody(request, "Received measurement request body: ");
    if (auto* refusal = std::get_if<BodyRefusal>(&body)) co_return badRequest(refusal->info);
    const ordered_json& json = std::get<ordered_json>(body);
    if (auto it = json.find("barcode"); it != json.end() && !it->is_null()) {
      if (!it->is_string()) co_return badRequest("barcode must be a string");
      if (auto why = barcodeRefusal(it->get<std::string>())) co_return badRequest(*why);
      barcode = it->get<std::string>();
    }
  }
  // Made after the body checks, so requests refused for their body are not timed. It lives to the
  // end of the coroutine.
  const metrics::ScopedTimer timer(metrics::station().measureSeconds);
  MeasureRun run = co_await runMeasurement(context, request, limit, std::move(barcode));
  switch (run.ended) {
    case MeasureRun::Ended::Refused:
      co_return problemResponse(422, "Unprocessable Content", "Measure failed: " + run.failure);
    case MeasureRun::Ended::Unavailable:
      co_return problemResponse(503, "Service Unavailable", "Measure failed: " + run.failure);
    case MeasureRun::Ended::TimedOut:
      co_return problemResponse(504, "Gateway Timeout", "Measure failed: " + run.failure);
    case MeasureRun::Ended::ClientGone: {
      HttpResponse gone = problemResponse(503, "Service Unavailable", "Measure failed: client gone");
      gone.keep_alive(false);
      co_return gone;
    }
    case MeasureRun::Ended::NotStored: co_return notStoredProblem(run.failure, run.result);
    case MeasureRun::Ended::Stored: break;
  }
  const std::string location = "/v2/measurements/" + std::to_string(run.id);
  ordered_json body;
  // A failure here does not change the 201: an error is logged, and a row that is not found leaves
  // `body` null, which the fallback below tests for.
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    std::optional<DatabaseController::Record> row = co_await database->getMeasurement(run.id);
    if (row) {
      body = v2RecordOf(*row, DatabaseController::imageFolder(context.programDir()));
    }
  } catch (const std::exception& e) {
    logLine(std::string("[API Server] Stored measurement could not be read back: ") + e.what());
  }
  // Stored is stored: when it cannot be read back at once the client still
  // learns where it is.
  if (body.is_null()) {
    body = ordered_json::object();
    body["id"] = run.id;
  }
  body["units"] = units();
  HttpResponse response = jsonTextResponse(201, dumpJson(body));
  response.set(boost::beast::http::field::location, location);
  co_return response;
}

asio::awaitable<HttpResponse> handleV2MeasurementList(AppContext& context,
                                                      const HttpRequest& request) {
  auto parsed = queryParams(request.target());
  if (auto* refusal = std::get_if<std::string>(&parsed)) co_return badRequest(*refusal);
  DatabaseController::Selection selection;
  selection.limit = kDefaultLimit;
  std::optional<std::string> format;
  std::vector<std::string> seen;
  for (const QueryParam& param : std::get<std::vector<QueryParam>>(parsed)) {
    // A repeated name is refused rather than letting the last one win. The names stay few, since
    // an unknown one ends the request below, so a plain search does.
    for (const std::string& name : seen) {
      if (name == param.name) co_return badRequest(param.name + " is given more than once");
    }
    seen.push_back(param.name);
    const std::string& v = param.value;
    if (param.name == "after_id") {
      int64_t value = 0;
      if (auto why = integerRefusal("after_id", v, 0, INT64_MAX, value)) co_return badRequest(*why);
      selection.afterId = value;
    } else if (param.name == "limit") {
      int64_t value = 0;
      if (auto why = integerRefusal("limit", v, 1, kMaxLimit, value)) co_return badRequest(*why);
      selection.limit = static_cast<std::size_t>(value);
    } else if (param.name == "order") {
      if (v != "newest" && v != "oldest") {
        co_return badRequest("order must be \"newest\" or \"oldest\", not \"" + v + "\"");
      }
      selection.newestFirst = v == "newest";
    } else if (param.name == "since" || param.name == "until") {
      auto millis = zonedTimeMillis(v);
      if (auto* why = std::get_if<std::string>(&millis)) co_return badRequest(param.name + ": " + *why);
      (param.name == "since" ? selection.sinceMs : selection.untilMs) = std::get<int64_t>(millis);
    } else if (param.name == "barcode") {
      if (auto why = barcodeRefusal(v)) co_return badRequest(*why);
      selection.sn = v;
    } else if (param.name == "format") {
      if (v != "json" && v != "csv") {
        co_return badRequest("format must be \"json\" or \"csv\", not \"" + v + "\"");
      }
      format = v;
    } else {
      co_return badRequest("Unknown query parameter \"" + param.name + "\"");
    }
  }
  const bool csv = wantsCsv(request, format);
  const std::filesystem::path images = DatabaseController::imageFolder(context.programDir());
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    if (csv) {
      // The first page is read before the answer starts, so a store that
      // cannot be read is still answered 500 rather than with a cut stream.
      selection.limit = kListingBatch;
      // The batch size has replaced the limit read above, so `limit` has no effect on CSV, while
      // after_id, order and the filters still hold.
      DatabaseController::WrittenBatch first =
          co_await database->writeMeasurements(selection, CsvBody::writer(images));
      HttpResponse response = binaryResponse(200, std::string(kCsvType), std::string());
      // The body takes over what it needs after this handler has returned. An error in a later
      // batch can no longer reach the catch below, as the answer has begun by then.
      response.streamed = std::make_shared<CsvBody>(std::move(database), std::move(selection),
                                                    images, std::move(first));
      co_return response;
    }
    const std::size_t limit = selection.limit;
    selection.limit = limit + 1;  // one more tells whether a next page exists
    std::vector<DatabaseController::Record> rows = co_await database->selectMeasurements(selection);
    const bool more = rows.size() > limit;
    // With limit 100 the store is asked for 101 rows. If 101 come, the last is dropped and
    // next_after_id is the id of row 100, so the next request starts at the dropped one. With 100
    // or fewer there is no next page.
    if (more) rows.resize(limit);
    ordered_json items = ordered_json::array();
    for (const auto& row : rows) items.push_back(v2RecordOf(row, images));
    ordered_json body = ordered_json::object();
    body["items"] = std::move(items);
    // Must come after the resize: before it, back() would be the extra row, and the next page
    // would skip that row. When `more` is true there is at least one row left, as limit is at
    // least 1.
    body["next_after_id"] = more ? rows.back()["id"] : ordered_json(nullptr);
    body["units"] = units();
    co_return jsonTextResponse(200, dumpJson(body));
  } catch (const std::exception& e) {
    co_return internalError(std::string("Failed to retrieve measurements: ") + e.what());
  }
}

asio::awaitable<HttpResponse> handleV2MeasurementGet(AppContext& context, const HttpRequest&,
                                                     std::string_view idText) {
  const std::optional<int64_t> id = idOf(idText);
  if (!id) co_return noSuchId(idText);
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    std::optional<DatabaseController::Record> row = co_await database->getMeasurement(*id);
    if (!row) co_return noSuchId(idText);
    ordered_json body = v2RecordOf(*row, DatabaseController::imageFolder(context.programDir()));
    body["units"] = units();
    co_return jsonTextResponse(200, dumpJson(body));
  } catch (const std::exception& e) {
    co_return internalError(std::string("Failed to retrieve the measurement: ") + e.what());
  }
}

asio::awaitable<HttpResponse> handleV2MeasurementDelete(AppContext& context, const HttpRequest&,
                                                        std::string_view idText) {
  const std::optional<int64_t> id = idOf(idText);
  if (!id) co_return noSuchId(idText);
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    std::vector<int64_t> ids(1, *id);
    const int64_t deleted = co_await database->deleteMeasurements(std::move(ids));
    // A missing record is not passed over in silence: a second DELETE for the same id finds
    // nothing to remove and is answered 404.
    if (deleted == 0) co_return noSuchId(idText);
    HttpResponse response;
    response.result(204);
    co_return response;
  } catch (const std::exception& e) {
    co_return internalError(std::string("Failed to delete the measurement: ") + e.what());
  }
}

// Goes from the id to the row, from its calibration_data tag to an image name, and hands that name
// to handleImage. The client thus gives an id and not a file name.
asio::awaitable<HttpResponse> handleV2MeasurementImage(AppContext& context,
                                                       const HttpRequest& request,
                                                       std::string_view idText) {
  const std::optional<int64_t> id = idOf(idText);
  if (!id) co_return noSuchId(idText);
  std::optional<std::string> name;
  try {
    auto database = co_await context.registry().lookupController<DatabaseController>();
    std::optional<DatabaseController::Record> row = co_await database->getMeasurement(*id);
    if (!row) co_return noSuchId(idText);
    const ordered_json tag = textOrNull(*row, "calibration_data");
    if (tag.is_string()) name = DatabaseController::imageNameOfTag(tag.get<std::string>());
  } catch (const std::exception& e) {
    co_return internalError(std::string("Failed to retrieve the measurement: ") + e.what());
  }
  // One text for both ways to have no image: a tag that names none, and a named file for which
  // handleImage answers 404.
  const std::string none = "Measurement " + std::string(idText) + " has no image";
  if (!name) co_return notFound(none);
  HttpResponse image = co_await handleImage(context, request, *name);
  if (image.result_int() == 404) co_return notFound(none);
  if (image.result_int() != 200) co_return internalError("Failed to load the image");
  co_return image;
}

}  // namespace orva::api
