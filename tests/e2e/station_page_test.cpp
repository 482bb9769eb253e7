// The station page at "/" driven in a headless Chromium (through
// chromedriver) against the real station on the virtual camera and the
// virtual scale: measuring with a barcode, a refusal and its reason,
// calibration, the regions by numbers and by dragging, the records paged,
// filtered, deleted and downloaded, the health through an unplugged
// camera, and the access token.
//
// With ORVA_PAGE_SCREENSHOTS naming a folder, the page's main states are
// saved there as PNG files (the screenshots of docs/ are made this way).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station_fixture.h"
#include "web_driver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orva::testing::ChildProcess;
using orva::testing::Reply;
using orva::testing::TempDir;
using orva::testing::WebDriver;

const std::string kPage = "http://127.0.0.1:8080/";

class StationPageTest : public orva::testing::StationTest {
 protected:
  // The browser, once the station runs (chromedriver's port is in the
  // test's own network too).
  void openBrowser() {
    std::filesystem::create_directories(downloads());
    browser_ = std::make_unique<WebDriver>(browserFolder_.path(), downloads());
    ASSERT_TRUE(browser_->ok());
  }
  WebDriver& page() { return *browser_; }
  std::string downloads() const { return browserFolder_.file("downloads"); }

  // Loads the page and waits until its first answers are shown.
  void load(const std::string& url = kPage) {
    page().navigate(url);
    ASSERT_TRUE(page().waitFor("return document.body && document.body.dataset.ready === '1';", 20s))
        << page().text("body");
  }

  void shot(const std::string& name) {
    const char* folder = std::getenv("ORVA_PAGE_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    std::filesystem::create_directories(folder);
    page().run("window.scrollTo(0, 0);");
    EXPECT_TRUE(page().screenshot(std::string(folder) + "/" + name + ".png")) << name;
  }

  // Does what `press` does to measure, waits until the page shows the
  // answer and gives the result panel's text; its first word must be
  // `word` ("MEASURED", "NOT MEASURED").
  std::string measured(const std::function<void()>& press, const std::string& word) {
    const std::string before = page().run("return String(Number(document.body.dataset.measures || 0));");
    press();
    EXPECT_TRUE(page().waitFor("return Number(document.body.dataset.measures || 0) > " + before + ";", 45s))
        << page().text("#result");
    EXPECT_EQ(page().text("#result .word"), word) << page().text("#result");
    return page().text("#result");
  }

  std::string healthState(const std::string& part) {
    return page().text("#health-table tr[data-part='" + part + "'] td.state");
  }

  TempDir browserFolder_;
  std::unique_ptr<WebDriver> browser_;
};

// The numbers of "300.0 × 199.9 × 150.0".
std::vector<double> numbersOf(const std::string& text) {
  std::vector<double> out;
  static const std::regex number(R"(-?\d+(\.\d+)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator();
       ++it)
    out.push_back(std::stod(it->str()));
  return out;
}

TEST_F(StationPageTest, TheOperatorCalibratesMeasuresAndIsToldWhyABoxWasRefused) {
  auto app = startStation();
  openBrowser();
  load();

  // How fast the page is usable (its health, regions and records shown),
  // and what it weighs, as the browser saw it: in a browser just started,
  // then loaded again as an operator's open browser would.
  for (const char* load : {"first load", "second load"}) {
    if (std::string(load) == "second load") this->load();
    const json timing = page().run(R"(
      const nav = performance.getEntriesByType('navigation')[0];
      const ready = performance.getEntriesByName('station-page-ready')[0];
      const files = performance.getEntriesByType('resource').filter((r) => r.name.includes('/page/'));
      return { ready: ready ? ready.startTime : -1, domContentLoaded: nav.domContentLoadedEventEnd,
               html: nav.encodedBodySize, files: files.map((r) => [r.name, r.encodedBodySize]) };)");
    ASSERT_TRUE(timing.is_object()) << timing;
    int64_t weight = timing["html"].get<int64_t>();
    for (const auto& file : timing["files"]) weight += file[1].get<int64_t>();
    EXPECT_EQ(timing["files"].size(), 2u) << timing;
    EXPECT_GT(timing["ready"].get<double>(), 0.0) << timing;
    std::cout << "[station page] " << load << ": usable after " << timing["ready"].get<double>()
              << " ms (DOM content loaded " << timing["domContentLoaded"].get<double>()
              << " ms); page weight " << weight << " bytes " << timing.dump() << "\n";
  }
  // Everything from the station itself: its API port and its stream port.
  EXPECT_EQ(page().run("return performance.getEntriesByType('resource').map((r) => new URL(r.name))"
                       ".filter((u) => u.protocol !== 'blob:' && !(u.hostname === location.hostname &&"
                       " ['8080', '7777'].includes(u.port))).map((u) => u.href);"),
            json::array());
  // Every field has a label a screen reader reads out.
  EXPECT_EQ(page().run("return [...document.querySelectorAll('input:not([hidden])')]"
                       ".filter((i) => i.labels.length === 0).map((i) => i.id);"),
            json::array());
  EXPECT_TRUE(page().waitFor("return document.body.dataset.readiness === 'ok';", 20s))
      << page().text("#readiness");
  for (const char* part : {"camera", "scale", "record_store", "api"}) {
    EXPECT_EQ(healthState(part), "OK") << part << "\n" << page().text("#health-table");
  }
  // The preview comes from the stream port on the host the browser used.
  EXPECT_TRUE(page().waitFor("const i = document.getElementById('stream');"
                             "return i.naturalWidth > 0 && i.src === 'http://127.0.0.1:7777/camera';",
                             20s))
      << page().run("return document.getElementById('stream').src;");
  shot("page_ready");

  // Calibration first asks for the area to be cleared; "Cancel" does nothing.
  page().click("#calibrate-button");
  ASSERT_TRUE(page().waitFor("return document.getElementById('confirm-dialog').open;", 5s));
  EXPECT_NE(page().text("#confirm-dialog").find("Clear the measuring area"), std::string::npos)
      << page().text("#confirm-dialog");
  page().click("#confirm-no");
  EXPECT_EQ(page().text("#calibration-result"), "");
  page().click("#calibrate-button");
  ASSERT_TRUE(page().waitFor("return document.getElementById('confirm-dialog').open;", 5s));
  page().click("#confirm-yes");
  ASSERT_TRUE(page().waitFor(
      "return /^CALIBRATED/.test(document.getElementById('calibration-result').textContent);", 40s))
      << page().text("#calibration-result");
  const std::vector<double> height = numbersOf(page().text("#calibration-result"));
  ASSERT_EQ(height.size(), 1u) << page().text("#calibration-result");
  EXPECT_NEAR(height[0], 1000.0, 3.0);

  // Nothing on the floor: refused, in words, and nothing stored.
  std::string result = measured([&] { page().type("#barcode", "PKG-EMPTY\n"); }, "NOT MEASURED");
  // Said as the operator acts on it, never as the measuring library's
  // internals ("Vertex count is not 8").
  const std::regex noBox("No (box|item) was found in the measuring (area|region)");
  EXPECT_TRUE(std::regex_search(result, noBox)) << result;
  EXPECT_EQ(result.find("Vertex"), std::string::npos) << result;
  EXPECT_EQ(result.find("Measure failed"), std::string::npos) << result;
  EXPECT_EQ(page().run("return document.activeElement.id;"), "barcode");
  shot("page_refused");

  // The box, but a measuring region too small for it.
  setScene(true);
  std::this_thread::sleep_for(1500ms);
  result = measured([&] { page().click("#measure-button"); }, "NOT MEASURED");
  EXPECT_TRUE(std::regex_search(result, std::regex("(not wholly inside|crosses the edge of) the measuring region")))
      << result;
  EXPECT_EQ(recordCount(), 0);

  // The region by numbers, then the same barcode measured with Enter.
  page().clear("#measuring-width");
  page().type("#measuring-width", "60");
  page().clear("#measuring-height");
  page().type("#measuring-height", "60\n");
  ASSERT_TRUE(page().waitFor("return /^SAVED/.test(document.getElementById('regions-state').textContent);", 10s))
      << page().text("#regions-state");
  json settings = json::parse(curl("GET", "/v2/settings").body);
  EXPECT_EQ(settings["measuring_region"]["width"], 0.6) << settings;
  EXPECT_EQ(settings["measuring_region"]["height"], 0.6) << settings;
  EXPECT_EQ(page().run("return document.getElementById('region-measuring').style.width;"), "60%");

  page().clear("#barcode");
  result = measured([&] { page().type("#barcode", "PKG-0001\n"); }, "MEASURED");
  const std::string id = page().run("return document.getElementById('result').dataset.id;");
  const Reply stored = curl("GET", "/v2/measurements/" + id);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const json m = json::parse(stored.body);
  std::ostringstream dims;
  dims.setf(std::ios::fixed);
  dims.precision(1);
  dims << m["length_mm"].get<double>() << " × " << m["width_mm"].get<double>() << " × "
       << m["height_mm"].get<double>();
  EXPECT_EQ(page().text("#result-dims"), dims.str());
  EXPECT_NEAR(m["length_mm"].get<double>(), 300.0, 6.0);
  EXPECT_EQ(page().text("#result-weight"), "2.500");
  EXPECT_EQ(page().text("#result-barcode"), "PKG-0001");
  EXPECT_EQ(m["barcode"], "PKG-0001");
  // The measurement's image, with its outline, beside the numbers.
  EXPECT_TRUE(page().waitFor("return document.getElementById('result-image').naturalWidth > 0;", 10s));
  EXPECT_EQ(page().run("return document.getElementById('barcode').value;"), "");
  EXPECT_EQ(recordCount(), 1);
  // The records table, on its first page, shows it at the top.
  EXPECT_TRUE(page().waitFor(
      "const r = document.querySelector('#records-table tbody tr'); return !!r && r.dataset.id === '" +
      id + "';", 10s));
  shot("page_measured");
}

TEST_F(StationPageTest, ARegionDraggedOnThePreviewAndAnOverlaySwitchTakeEffect) {
  auto app = startStation();
  openBrowser();
  // Reached by another name, the preview follows it.
  load("http://localhost:8080/");
  EXPECT_TRUE(page().waitFor("const i = document.getElementById('stream');"
                             "return i.naturalWidth > 0 && i.src === 'http://localhost:7777/camera';",
                             20s))
      << page().run("return document.getElementById('stream').src;");

  // The measuring region's lower right corner to 85 % across and 75 % down:
  // a region of 70 % by 50 % about the centre.
  const json box = page().run(
      "const r = document.getElementById('preview').getBoundingClientRect();"
      "return [r.left, r.top, r.width, r.height];");
  ASSERT_TRUE(box.is_array()) << box;
  const int x = static_cast<int>(box[0].get<double>() + box[2].get<double>() * 0.85);
  const int y = static_cast<int>(box[1].get<double>() + box[3].get<double>() * 0.75);
  page().drag("#region-measuring .handle[data-corner=se]", x, y);
  ASSERT_TRUE(page().waitFor("return /^SAVED/.test(document.getElementById('regions-state').textContent);", 10s))
      << page().text("#regions-state");
  json settings = json::parse(curl("GET", "/v2/settings").body);
  EXPECT_NEAR(settings["measuring_region"]["width"].get<double>(), 0.70, 0.01) << settings;
  EXPECT_NEAR(settings["measuring_region"]["height"].get<double>(), 0.50, 0.01) << settings;
  EXPECT_EQ(settings["calibration_region"]["width"], 0.15) << settings;
  // The numbers follow the drag.
  EXPECT_NEAR(std::stod(page().run("return document.getElementById('measuring-width').value;")
                            .get<std::string>()),
              70.0, 1.0);

  // The overlay switch reaches the station, and back.
  page().click("#calibration-overlay");
  ASSERT_TRUE(page().waitFor("return /drawn on the picture/.test(document.getElementById('regions-state').textContent);", 10s));
  settings = json::parse(curl("GET", "/v2/settings").body);
  EXPECT_EQ(settings["calibration_region"]["overlay"], true) << settings;
  page().click("#calibration-overlay");
  ASSERT_TRUE(page().waitFor("return /not drawn/.test(document.getElementById('regions-state').textContent);", 10s));
  settings = json::parse(curl("GET", "/v2/settings").body);
  EXPECT_EQ(settings["calibration_region"]["overlay"], false) << settings;

  // A size the station refuses is said, and the drawing stays as it was.
  page().run("document.getElementById('measuring-width').removeAttribute('max');");
  page().clear("#measuring-width");
  page().type("#measuring-width", "150\n");
  ASSERT_TRUE(page().waitFor("return /^NOT SAVED/.test(document.getElementById('regions-state').textContent);", 10s))
      << page().text("#regions-state");
  EXPECT_NE(page().text("#regions-state").find("between 0 and 1"), std::string::npos)
      << page().text("#regions-state");
  EXPECT_NEAR(page().run("return parseFloat(document.getElementById('region-measuring').style.width);")
                  .get<double>(),
              70.0, 1.0);
}

TEST_F(StationPageTest, RecordsArePagedFilteredDeletedAndDownloaded) {
  auto app = startStation();
  ASSERT_EQ(curl("POST", "/v2/calibration").status, 200) << app->text();
  setScene(true);
  widenMeasuringRegion();
  std::this_thread::sleep_for(1500ms);
  // One real measurement with its image, then 249 more of five days.
  ASSERT_EQ(curl("POST", "/v2/measurements", 60s, R"({"barcode": "REAL-1"})").status, 201);
  station.write("seed.sql",
                "WITH RECURSIVE k(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM k WHERE i < 250) "
                "INSERT INTO measurements (length, width, height, weight, temperature, sn, created_at, "
                "device_id, measurement_type, calibration_data, image, station_id) SELECT "
                "300 + i * 0.5, 200, 150, 1.25, 0.0, printf('PKG-%04d', i), "
                "printf('2026-12-%02dT10:00:00.000', 10 + i % 5), 'R120M', 'KIOSK', "
                "'measurement_' || (1797405357000 + i), '', 'VCAM0001' FROM k;");
  ASSERT_EQ(std::system(("sqlite3 '" + station.file("orva_vtm.sqlite") + "' < '" +
                         station.file("seed.sql") + "'").c_str()),
            0);
  ASSERT_EQ(recordCount(), 250);

  openBrowser();
  load();
  const std::string ids =
      "return [...document.querySelectorAll('#records-table tbody tr')].map((r) => Number(r.dataset.id));";
  EXPECT_EQ(page().run(ids), json::parse("[250,249,248,247,246,245,244,243,242,241,240,239,238,"
                                         "237,236,235,234,233,232,231,230,229,228,227,226]"));
  shot("page_records");

  // Ten pages of 25, newest first, every id once.
  std::vector<int> seen;
  for (int pageNumber = 1;; ++pageNumber) {
    SCOPED_TRACE(pageNumber);
    for (const auto& id : page().run(ids)) seen.push_back(id.get<int>());
    EXPECT_EQ(page().text("#page-number"), "Page " + std::to_string(pageNumber));
    if (page().run("return document.getElementById('page-older').disabled;") == true) break;
    ASSERT_LT(pageNumber, 10);
    const std::string before = page().run("return document.body.dataset.recordsLoaded;");
    page().click("#page-older");
    ASSERT_TRUE(page().waitFor("return document.body.dataset.recordsLoaded !== '" + before + "';", 10s));
  }
  ASSERT_EQ(seen.size(), 250u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 250 - static_cast<int>(i));
  // The last page holds the real measurement: its thumbnail opens the image.
  page().click("#records-table tr[data-id='1'] .thumb");
  ASSERT_TRUE(page().waitFor("const d = document.getElementById('image-dialog');"
                             "return d.open && document.getElementById('image-large').naturalWidth > 0;",
                             10s));
  page().click("#image-dialog button");
  // And back to the newest.
  page().click("#page-newer");
  ASSERT_TRUE(page().waitFor("return document.getElementById('page-number').textContent === 'Page 9';", 10s));

  // By barcode.
  page().type("#filter-barcode", "PKG-0123\n");
  ASSERT_TRUE(page().waitFor("return document.getElementById('page-number').textContent === 'Page 1' &&"
                             " document.querySelectorAll('#records-table tbody tr').length === 1;", 10s))
      << page().text("#records-panel");
  EXPECT_EQ(page().run(ids), json::parse("[123]"));
  EXPECT_NE(page().text("#records-table").find("PKG-0123"), std::string::npos);

  // By date: the 12th holds i % 5 == 2, fifty records, two pages.
  page().click("#filter-clear");
  page().run("document.getElementById('filter-from').value = '2026-12-12';"
             "document.getElementById('filter-to').value = '2026-12-12';");
  page().click("#filter-form button[type=submit]");
  ASSERT_TRUE(page().waitFor("const rows = document.querySelectorAll('#records-table tbody tr');"
                             "return rows.length === 25 && rows[0].dataset.id === '247';", 10s))
      << page().text("#records-panel");

  // A delete asks first; "Keep it" keeps it.
  page().click("#records-table tr[data-id='247'] .delete");
  ASSERT_TRUE(page().waitFor("return document.getElementById('confirm-dialog').open;", 5s));
  EXPECT_NE(page().text("#confirm-dialog").find("PKG-0247"), std::string::npos);
  page().click("#confirm-no");
  EXPECT_EQ(curl("GET", "/v2/measurements/247").status, 200);
  page().click("#records-table tr[data-id='247'] .delete");
  ASSERT_TRUE(page().waitFor("return document.getElementById('confirm-dialog').open;", 5s));
  page().click("#confirm-yes");
  ASSERT_TRUE(page().waitFor("return /^DELETED/.test(document.getElementById('records-state').textContent);", 10s))
      << page().text("#records-state");
  EXPECT_EQ(curl("GET", "/v2/measurements/247").status, 404);
  EXPECT_EQ(page().run("return document.querySelector('#records-table tbody tr').dataset.id;"), "242");

  // The CSV of the filter in force: the 12th's 49 records left.
  page().click("#csv-button");
  std::string csv;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    for (const auto& entry : std::filesystem::directory_iterator(downloads())) {
      if (entry.path().extension() == ".csv") csv = orva::testing::readFile(entry.path().string());
    }
    if (!csv.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(csv.empty()) << "no CSV in " << downloads() << "\n" << page().text("#records-state");
  std::vector<std::string> rows;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 50u) << csv;
  EXPECT_EQ(rows[0].rfind("id,station_id,barcode,", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("242,VCAM0001,PKG-0242,", 0), 0u) << rows[1];
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_NE(rows[i].find(",2026-12-12T10:00:00.000"), std::string::npos) << rows[i];
  }
}

TEST_F(StationPageTest, HealthTurnsWhenTheCameraGoesAndComesBack) {
  auto app = startStation();
  openBrowser();
  load();
  ASSERT_TRUE(page().waitFor("return document.body.dataset.readiness === 'ok';", 20s))
      << page().text("#readiness");

  setScene(false, false);
  ASSERT_TRUE(page().waitFor("return document.body.dataset.readiness === 'bad';", 15s))
      << page().text("#readiness");
  EXPECT_EQ(healthState("camera"), "FAILING") << page().text("#health-table");
  EXPECT_EQ(healthState("record_store"), "OK") << page().text("#health-table");
  const std::string readiness = page().text("#readiness");
  EXPECT_NE(readiness.find("CANNOT MEASURE"), std::string::npos) << readiness;
  EXPECT_NE(readiness.find("The camera is not working"), std::string::npos) << readiness;
  // The camera's "since" is the moment it went.
  EXPECT_NE(page().text("#health-table tr[data-part='camera']").find(" s ago"), std::string::npos)
      << page().text("#health-table");
  shot("page_camera_failing");
  // Once the station has given the camera up, a measure is answered at once.
  ASSERT_TRUE(page().waitFor(
      "const r = document.querySelector(\"#health-table tr[data-part='camera']\");"
      "return !!r && !/connected, but/.test(r.textContent);", 15s))
      << page().text("#health-table");

  // Measuring now is refused with the reason.
  const std::string result =
      measured([&] { page().type("#barcode", "PKG-NOCAM\n"); }, "NOT MEASURED");
  EXPECT_NE(result.find("cannot measure now"), std::string::npos) << result;

  setScene(false, true);
  ASSERT_TRUE(page().waitFor("return document.body.dataset.readiness === 'ok';", 30s))
      << page().text("#readiness");
  EXPECT_EQ(healthState("camera"), "OK");
}

// SHA-256 of "s3cret-token".
constexpr const char* kTokenDigest =
    "a81e611a041b13f078bf8ebe5dab4d4fd63fcc5594661c918bec093a2f416a7e";

TEST_F(StationPageTest, TheTokenIsAskedOnceAndKeptForTheBrowserSession) {
  station.write("test_type.yml", std::string(kStationFile) + "ApiTokenSha256: " + kTokenDigest + "\n");
  auto app = startStation();

  // The page's own files need no token; HEAD answers as on every GET route.
  for (const auto& [path, type] :
       std::vector<std::pair<std::string, std::string>>{{"/", "text/html; charset=utf-8"},
                                                        {"/page/station.css", "text/css; charset=utf-8"},
                                                        {"/page/station.js", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(path);
    const Reply r = curl("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("Content-Type: " + type + "\r\n"), std::string::npos) << r.headers;
    EXPECT_FALSE(r.body.empty());
    const Reply head = curl("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.headers.find("Content-Length: 0\r\n"), std::string::npos) << head.headers;
  }
  for (const char* path : {"/page/", "/page/nothing.js", "/page/../main.cpp", "/index.html", "/page"}) {
    SCOPED_TRACE(path);
    const Reply r = curl("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Route not found");
  }
  EXPECT_EQ(curl("GET", "/v2/health").status, 401);

  openBrowser();
  page().navigate(kPage);
  ASSERT_TRUE(page().waitFor("return document.getElementById('token-dialog').open;", 15s))
      << page().text("body");
  shot("page_token");
  // A wrong token is said to be wrong and asked for again.
  page().type("#token-input", "wrong-token\n");
  ASSERT_TRUE(page().waitFor("return document.getElementById('token-dialog').open &&"
                             " !document.getElementById('token-error').hidden;", 10s));
  page().type("#token-input", "s3cret-token\n");
  ASSERT_TRUE(page().waitFor("return document.body.dataset.ready === '1';", 20s)) << page().text("body");
  EXPECT_TRUE(page().waitFor("return document.body.dataset.readiness === 'ok';", 20s))
      << page().text("#readiness");
  EXPECT_EQ(page().run("return sessionStorage.getItem('orva-station-token');"), "s3cret-token");

  // Kept for the session: a reload asks nothing, and a measure goes through.
  load();
  EXPECT_EQ(page().run("return document.getElementById('token-dialog').open;"), false);
  const std::string result =
      measured([&] { page().type("#barcode", "PKG-TOKEN\n"); }, "NOT MEASURED");
  EXPECT_TRUE(std::regex_search(result, std::regex("No (box|item) was found"))) << result;
  EXPECT_EQ(page().run("return document.getElementById('token-dialog').open;"), false);
}

}  // namespace
