// The record listings streamed by the real station: GET /v1/record gives
// the very text it gave when it was built whole, only framed in chunks; the
// CSV of GET /v2/measurements carries 100,000 records that a spreadsheet
// reader opens while the station's memory stays put; other clients are
// answered while a listing streams; a client that leaves stops the reading,
// and a store that fails halfway ends the answer visibly cut.
//
// Records are written into the station's file by the sqlite3 shell, as
// another program on the site could.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orva::testing::ChildProcess;
using orva::testing::Reply;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One answer as it came over a connection.
struct Answer {
  std::string header;  // status line and fields, up to the blank line
  std::string body;    // decoded from its chunks
  bool complete = false;  // the whole body arrived (its last chunk, its length or the close)
  int status() const { return header.size() > 12 ? std::atoi(header.c_str() + 9) : 0; }
  bool has(const std::string& field) const { return header.find(field) != std::string::npos; }
};

// A client connection to the station's API on plain sockets, so a test
// decides how much it reads, how fast, and when it leaves.
class Client {
 public:
  // `receiveBuffer` > 0 keeps what the station can push ahead of the reader
  // small, so the station has to wait for it.
  explicit Client(int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void get(const std::string& target, const std::string& method = "GET",
           const std::string& version = "HTTP/1.1") {
    send(method + " " + target + " " + version + "\r\nHost: station\r\n\r\n");
  }

  // The status line and fields of the next answer; empty when the
  // connection ended first.
  std::string readHeader() {
    std::string header;
    if (!fillUntil("\r\n\r\n")) return header;
    const size_t end = buffer_.find("\r\n\r\n") + 4;
    header = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return header;
  }

  // The body after `header`: by its chunks, its length, or up to the close.
  Answer readBody(std::string header, bool head = false) {
    Answer a;
    a.header = std::move(header);
    if (a.header.empty()) return a;
    if (head) {
      a.complete = true;
      return a;
    }
    if (a.has("Transfer-Encoding: chunked")) {
      for (;;) {
        if (!fillUntil("\r\n")) return a;
        const size_t line = buffer_.find("\r\n");
        const size_t size = std::stoul(buffer_.substr(0, line), nullptr, 16);
        if (!fillTo(line + 2 + size + 2)) return a;
        a.body.append(buffer_, line + 2, size);
        if (buffer_.compare(line + 2 + size, 2, "\r\n") != 0) return a;  // broken framing
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) {
          a.complete = true;
          return a;
        }
      }
    }
    const size_t length = a.header.find("Content-Length: ");
    if (length != std::string::npos) {
      const size_t size = std::stoul(a.header.substr(length + 16));
      if (!fillTo(size)) return a;
      a.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
      a.complete = true;
      return a;
    }
    while (readMore()) {
    }
    a.body = std::move(buffer_);
    buffer_.clear();
    a.complete = true;
    return a;
  }

  Answer read(bool head = false) { return readBody(readHeader(), head); }

  // Reads at least `bytes` more bytes (or up to the end of the connection).
  size_t readAtLeast(size_t bytes) {
    const size_t want = buffer_.size() + bytes;
    fillTo(want);
    return buffer_.size();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readMore() {
    char piece[64 * 1024];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }
  bool fillUntil(const std::string& needle) {
    while (buffer_.find(needle) == std::string::npos) {
      if (!readMore()) return false;
    }
    return true;
  }
  bool fillTo(size_t size) {
    while (buffer_.size() < size) {
      if (!readMore()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string csvHeader() {
  return "id,station_id,barcode,length_mm,width_mm,height_mm,weight_kg,measured_at,"
         "measurement_type,device,image\r\n";
}

// The station's own process (not the launchers in front of it).
pid_t processOf(const std::string& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program) return std::stoi(name);
  }
  return -1;
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

class ListingStreamTest : public orva::testing::StationTest {
 protected:
  // `n` records with what makes a listing hard to get right: several records
  // of the same time and times out of id order, texts with quotes, commas,
  // line breaks and accents, images missing, whole and fractional numbers
  // (binary fractions, so the sqlite3 shell's JSON keeps them exact).
  void seed(int n) {
    const std::string sql =
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(n) +
        ") INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
        "device_id, measurement_type, calibration_data, image, station_id) SELECT "
        "100 + i * 0.25, 200, 150 + (i % 7) * 0.125, (i % 400) * 0.0625, 21.5, "
        "CASE WHEN i % 997 = 0 THEN 'q\"uo,te' || char(10) || 'caf' || char(233) || ' ' || i "
        "ELSE 'SN' || i END, "
        "printf('2026-12-16T%02d:%02d:%02d.250', ((i * 7919) % 5000) / 3600, "
        "(((i * 7919) % 5000) / 60) % 60, ((i * 7919) % 5000) % 60), "
        "'R120M', 'KIOSK', 'measurement_' || (1797405357000 + i), "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE 'img' || i || '.jpg' END, 'ST' FROM k;";
    station.write("seed.sql", sql);
    const std::string file = station.file("orva_vtm.sqlite");
    ASSERT_EQ(std::system(("sqlite3 '" + file + "' < '" + station.file("seed.sql") + "'").c_str()),
              0);
  }

  // What GET /v1/record answered when it built its text whole: the
  // envelope around every record in the store's order then, newest first.
  std::string v1Expected() {
    const std::string rows = shellOutput("sqlite3 -json '" + station.file("orva_vtm.sqlite") +
                                         "' 'SELECT * FROM measurements ORDER BY created_at DESC'");
    ordered_json list = ordered_json::array();
    for (const ordered_json& row : ordered_json::parse(rows)) {
      ordered_json r = ordered_json::object();
      r["id"] = row["id"];
      for (const char* real : {"length", "width", "height", "weight", "temperature"}) {
        r[real] = row[real].get<double>();
      }
      r["sn"] = row["sn"];
      r["createdAt"] = row["created_at"];
      r["deviceId"] = row["device_id"];
      r["measurementType"] = row["measurement_type"];
      r["calibrationData"] = row["calibration_data"];
      r["image"] = row["image"].is_null() ? ordered_json("") : row["image"];
      list.push_back(std::move(r));
    }
    ordered_json envelope = ordered_json::object();
    envelope["code"] = 200;
    envelope["data"] = {{"recordList", std::move(list)}};
    envelope["info"] = "Successfully retrieved measurement records";
    return envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }

  static std::string shellOutput(const std::string& command) {
    return orva::testing::shellOutput(command);
  }

  static void stop(std::unique_ptr<ChildProcess>& app) {
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30s), 0) << app->text();
  }

  // Round trips of GET /v1/record/count, one after another, while `busy`
  // holds; how many, and the longest.
  struct Bystander {
    int answered = 0;
    int failed = 0;
    double slowest = 0;
  };
  template <class Busy>
  Bystander askWhile(Busy busy) {
    Bystander b;
    while (busy()) {
      const auto started = Clock::now();
      Client client;
      client.get("/v1/record/count");
      const Answer a = client.read();
      if (!busy()) break;  // answered only after the listing ended: not counted
      b.slowest = std::max(b.slowest, secondsSince(started));
      if (a.complete && a.status() == 200) {
        ++b.answered;
      } else {
        ++b.failed;
      }
      std::this_thread::sleep_for(20ms);
    }
    return b;
  }

  // The same while `reader` (curl) downloads a listing into `file`, from
  // its first bytes on.
  Bystander askWhileStreaming(ChildProcess& reader, const std::string& file) {
    while (!reader.wait(0ms).has_value()) {
      std::error_code ec;
      if (fs::file_size(file, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(1ms);
    }
    return askWhile([&] { return !reader.wait(0ms).has_value(); });
  }
};

TEST_F(ListingStreamTest, VersionOneListingIsTheSameTextInChunksAndHoldsNoOtherClient) {
  auto app = startStation();
  ASSERT_EQ(curl("GET", "/v1/record/count").status, 200);  // the file and its table exist
  seed(10000);
  const std::string expected = v1Expected();
  ASSERT_GT(expected.size(), 2'500'000u);

  const Reply listed = curl("GET", "/v1/record");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body == expected)
      << "first difference at byte "
      << std::mismatch(listed.body.begin(), listed.body.end(), expected.begin(), expected.end())
                 .first -
             listed.body.begin()
      << " of " << expected.size();
  // Only the framing changed: chunked, no length; the rest as before.
  EXPECT_NE(listed.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos)
      << listed.headers;
  EXPECT_EQ(listed.headers.find("Content-Length"), std::string::npos) << listed.headers;
  EXPECT_NE(listed.headers.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(listed.headers.find("Content-Type: application/json; charset=utf-8\r\n"),
            std::string::npos);

  // Keep-alive: the listing, HEAD of it, the listing again and a count on
  // one connection, each answer whole and where it belongs. HTTP/1.0 knows
  // no chunks: its body ends with the connection.
  {
    Client client;
    client.get("/v1/record");
    const Answer first = client.read();
    EXPECT_TRUE(first.complete);
    EXPECT_TRUE(first.body == expected);
    client.get("/v1/record", "HEAD");
    const Answer head = client.read(true);
    EXPECT_EQ(head.status(), 200);
    EXPECT_TRUE(head.has("Transfer-Encoding: chunked")) << head.header;
    client.get("/v1/record/count");
    const Answer count = client.read();
    EXPECT_EQ(count.status(), 200) << "bytes after the HEAD answer: " << count.header;
    EXPECT_EQ(count.body, R"({"code":200,"data":{"count":10000},"info":"Successfully retrieved record count"})");
  }
  {
    Client client;
    client.get("/v1/record", "GET", "HTTP/1.0");
    const Answer old = client.read();
    EXPECT_EQ(old.status(), 200);
    EXPECT_FALSE(old.has("Transfer-Encoding")) << old.header;
    EXPECT_FALSE(old.has("Content-Length")) << old.header;
    EXPECT_TRUE(old.body == expected);
  }

  // A reader at full speed: counts (which need the record store too) are
  // answered between the listing's batches.
  {
    ChildProcess::Options fetch;
    fetch.argv = {"/usr/bin/curl", "-s", "-o", station.file("list.json"), "-w",
                  "%{time_starttransfer} %{time_total}\n", "http://127.0.0.1:8080/v1/record"};
    ChildProcess reader(fetch);
    const Bystander b = askWhileStreaming(reader, station.file("list.json"));
    ASSERT_EQ(reader.wait(60s), std::optional<int>(0));
    EXPECT_GE(b.answered, 1) << "the listing took " << reader.text() << " s";
    EXPECT_EQ(b.failed, 0);
    EXPECT_LT(b.slowest, 1.0);
    std::cout << "[figures] /v1/record of 10000 at full speed (first byte, total s): "
              << reader.text() << "; " << b.answered << " counts answered meanwhile, slowest "
              << b.slowest << " s\n";
    EXPECT_TRUE(orva::testing::readFile(station.file("list.json")) == expected);
  }
  stop(app);
}

TEST_F(ListingStreamTest, CsvOfAHundredThousandRecordsStreamsInLittleMemoryAndEndsHonestly) {
  // The sanitizer keeps freed memory aside for a while (256 MB by default,
  // and 1 MB more in each thread) to catch late uses: that would be counted
  // here as the station's own.
  orva::testing::StationLaunch how;
  how.scaleDevice = "/dev/ttyS0";
  how.env["ASAN_OPTIONS"] = "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
  auto app = station.start(how);
  ASSERT_EQ(curl("GET", "/v1/record/count").status, 200);
  seed(100000);
  const pid_t pid = processOf(station.file("orva_ruler_flow_app"));
  ASSERT_GT(pid, 0);

  // The whole selection at full speed, into a spreadsheet reader, while
  // another client asks again and again. What any listing sets up once
  // comes first: SQLite's page cache, filled by a selection that reads the
  // whole table and finds nothing, and the allocator's pools for a batch,
  // by a listing of 1,000 records (some 7 MB together under the sanitizer,
  // printed below). Then the peak is reset, so the peak after is the
  // listing's own. For scale: the station's peak moves by some 2 MB in 20 s
  // of doing nothing but take frames.
  const std::string csv = station.file("out.csv");
  {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long cold = statusKb(pid, "VmRSS");
    const Reply none = curl("GET", "/v2/measurements?format=csv&barcode=none");
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(none.body, csvHeader());
    const Reply some = curl("GET", "/v2/measurements?format=csv&order=oldest&after_id=99000");
    ASSERT_EQ(some.status, 200);
    size_t lines = 0;
    for (size_t at = some.body.find("\r\n"); at != std::string::npos;
         at = some.body.find("\r\n", at + 2)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1001u);
    std::cout << "[figures] set-up of the first listings: VmHWM " << statusKb(pid, "VmHWM") - cold
              << " kB over VmRSS before\n";

    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long before = statusKb(pid, "VmRSS");
    ChildProcess::Options fetch;
    fetch.argv = {"/usr/bin/curl", "-s", "-o", csv, "-D", station.file("csv.headers"), "-w",
                  "%{time_starttransfer} %{time_total}\n",
                  "http://127.0.0.1:8080/v2/measurements?format=csv"};
    ChildProcess reader(fetch);
    const Bystander b = askWhileStreaming(reader, csv);
    ASSERT_EQ(reader.wait(120s), std::optional<int>(0));
    const long peak = statusKb(pid, "VmHWM");
    ASSERT_GT(before, 0);
    const long growth = peak - before;
    std::cout << "[figures] CSV of 100000 records (" << fs::file_size(csv)
              << " bytes): first byte, total s: " << reader.text() << "; station VmRSS before "
              << before << " kB, VmHWM during " << peak << " kB, growth " << growth << " kB; "
              << b.answered << " counts answered meanwhile, slowest " << b.slowest << " s\n";
    EXPECT_LT(growth, 8 * 1024) << "kB";
    EXPECT_GE(b.answered, 1);
    EXPECT_EQ(b.failed, 0);
    EXPECT_LT(b.slowest, 1.0);
    const std::string headers = orva::testing::readFile(station.file("csv.headers"));
    EXPECT_NE(headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(headers.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
    const std::string check =
        "python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline='', "
        "encoding='utf-8'))); assert rows[0]==['id','station_id','barcode','length_mm',"
        "'width_mm','height_mm','weight_kg','measured_at','measurement_type','device','image'], "
        "rows[0]; assert len(rows)==100001, len(rows); assert all(len(r)==11 for r in rows); "
        "ids=[int(r[0]) for r in rows[1:]]; assert ids==list(range(100000,0,-1)); "
        "odd=[r for r in rows if r[0]=='99700'][0]; "
        "assert odd[2]=='q\\\"uo,te\\ncaf\\u00e9 99700', odd; assert odd[3]=='25025.0', odd\" '" +
        csv + "'";
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }

  // HEAD: the header alone, the connection ready for the next request.
  {
    Client client;
    client.get("/v2/measurements?format=csv", "HEAD");
    const Answer head = client.read(true);
    EXPECT_EQ(head.status(), 200);
    EXPECT_TRUE(head.has("Content-Type: text/csv; charset=utf-8")) << head.header;
    client.get("/v2/measurements?limit=1");
    const Answer page = client.read();
    EXPECT_EQ(page.status(), 200) << "bytes after the HEAD answer: " << page.header;
    EXPECT_EQ(ordered_json::parse(page.body)["items"][0]["id"], 100000);
  }

  // A client that leaves a few hundred kilobytes in: the station stops
  // reading the store for it.
  {
    const size_t from = app->lines().size();
    Client leaving(64 * 1024);
    leaving.get("/v2/measurements?format=csv");
    leaving.readAtLeast(300'000);
    leaving.close();
    const auto line =
        app->waitForLine("[API Server] /v2/measurements CSV listing stopped after ", 35s, from);
    ASSERT_TRUE(line) << app->text();
    const std::string text = app->lines()[*line];
    const long sent = std::atol(text.c_str() + text.find("after ") + 6);
    EXPECT_LT(sent, 100000) << text;
    std::cout << "[figures] a client that left after 300 kB: " << text << "\n";
    EXPECT_NE(text.find("records: the client left"), std::string::npos) << text;
    EXPECT_EQ(curl("GET", "/v1/record/count").status, 200);
  }

  // The record file turned to garbage while a listing is halfway: the
  // answer ends without its last chunk, and the log says why.
  {
    const size_t from = app->lines().size();
    Client reader(64 * 1024);
    reader.get("/v2/measurements?format=csv");
    const std::string header = reader.readHeader();
    EXPECT_NE(header.find("HTTP/1.1 200"), std::string::npos) << header;
    std::this_thread::sleep_for(1s);  // the station waits for the reader now
    const std::string file = station.file("orva_vtm.sqlite");
    std::ofstream(file + ".garbage", std::ios::binary) << std::string(8192, 'g');
    fs::rename(file + ".garbage", file);
    const Answer cut = reader.readBody(header);
    EXPECT_FALSE(cut.complete);
    EXPECT_GT(cut.body.size(), 100'000u);
    EXPECT_LT(cut.body.size(), fs::file_size(csv));
    const auto line =
        app->waitForLine("[API Server] /v2/measurements CSV listing cut short after ", 5s, from);
    ASSERT_TRUE(line) << app->text();
    EXPECT_NE(app->lines()[*line].find("file is not a database"), std::string::npos)
        << app->lines()[*line];
  }
  stop(app);
}

}  // namespace
