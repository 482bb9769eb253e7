// A headless Chromium driven through chromedriver's WebDriver protocol
// (JSON over HTTP, spoken here with curl), as an operator's hand would
// drive the page: real clicks, real key presses, real pointer drags.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/child_process.h"

namespace orva::testing {

class WebDriver {
 public:
  static constexpr int kPort = 9515;
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  // Starts chromedriver and a browser session whose downloads go to
  // `downloads`. Fails the test (and leaves `ok()` false) when either does
  // not come up.
  WebDriver(const std::string& folder, const std::string& downloads) : folder_(folder) {
    driver_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {"/usr/bin/chromedriver", "--port=" + std::to_string(kPort)}});
    if (!driver_->waitForLine("was started successfully", std::chrono::seconds(30))) {
      ADD_FAILURE() << "chromedriver did not start: " << driver_->text();
      return;
    }
    const nlohmann::json options = {
        {"binary", "/usr/bin/chromium"},
        {"args",
         {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--no-first-run", "--disable-background-networking", "--disable-component-update",
          "--disable-sync", "--window-size=1600,2000", "--user-data-dir=" + folder + "/profile"}},
        {"prefs",
         {{"download.default_directory", downloads}, {"download.prompt_for_download", false}}}};
    const nlohmann::json caps = {
        {"capabilities", {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", options}}}}}};
    const nlohmann::json answer = call("POST", "/session", caps).value("value", nlohmann::json());
    if (!answer.is_object() || !answer.contains("sessionId")) {
      ADD_FAILURE() << "no browser session: " << answer.dump();
      return;
    }
    session_ = answer["sessionId"];
    // Headless downloads are refused unless allowed explicitly.
    call("POST", "/session/" + session_ + "/chromium/send_command",
         {{"cmd", "Page.setDownloadBehavior"},
          {"params", {{"behavior", "allow"}, {"downloadPath", downloads}}}});
  }

  ~WebDriver() {
    if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);
  }

  bool ok() const { return !session_.empty(); }

  // One WebDriver command; the answer's "value" (an error's too).
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    return call(method, "/session/" + session_ + path, body).value("value", nlohmann::json());
  }

  void navigate(const std::string& url) { command("POST", "/url", {{"url", url}}); }

  // The element's reference, or "" when none matches.
  std::string find(const std::string& css) {
    const nlohmann::json v = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return v.is_object() && v.contains(kElementKey) ? v[kElementKey].get<std::string>() : "";
  }
  void click(const std::string& css) {
    const std::string element = find(css);
    ASSERT_FALSE(element.empty()) << "nothing matches " << css;
    const nlohmann::json v = command("POST", "/element/" + element + "/click");
    ASSERT_TRUE(v.is_null()) << "click on " << css << ": " << v.dump();
  }
  // Keys as a keyboard types them; "\n" is the Enter key.
  void type(const std::string& css, std::string text) {
    const std::string element = find(css);
    ASSERT_FALSE(element.empty()) << "nothing matches " << css;
    for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "\xEE\x80\x87");
    const nlohmann::json v = command("POST", "/element/" + element + "/value", {{"text", text}});
    ASSERT_TRUE(v.is_null()) << "typing into " << css << ": " << v.dump();
  }
  void clear(const std::string& css) {
    const std::string element = find(css);
    ASSERT_FALSE(element.empty()) << "nothing matches " << css;
    command("POST", "/element/" + element + "/clear");
  }

  // Runs `script` (a function body; `arguments` holds `args`) in the page
  // and gives back what it returns, a promise awaited.
  nlohmann::json run(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }

  // Polls `script` until it returns true; false after `limit`.
  bool waitFor(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (run(script) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // Text of the first element matching `css` ("" when none).
  std::string text(const std::string& css) {
    const nlohmann::json v =
        run("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", {css});
    return v.is_string() ? v.get<std::string>() : "";
  }

  // Presses at the centre of `css`, moves to (x, y) of the viewport and
  // lets go, as a mouse does.
  void drag(const std::string& css, int x, int y) {
    const std::string element = find(css);
    ASSERT_FALSE(element.empty()) << "nothing matches " << css;
    const nlohmann::json origin = {{kElementKey, element}};
    const nlohmann::json actions = {
        {"actions",
         {{{"type", "pointer"},
           {"id", "mouse"},
           {"parameters", {{"pointerType", "mouse"}}},
           {"actions",
            {{{"type", "pointerMove"}, {"origin", origin}, {"x", 0}, {"y", 0}},
             {{"type", "pointerDown"}, {"button", 0}},
             {{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x}, {"y", y}, {"duration", 300}},
             {{"type", "pointerUp"}, {"button", 0}}}}}}}};
    const nlohmann::json v = command("POST", "/actions", actions);
    ASSERT_TRUE(v.is_null()) << "drag of " << css << ": " << v.dump();
  }

  // The page as a PNG file.
  bool screenshot(const std::string& path) {
    const nlohmann::json v = command("GET", "/screenshot", nullptr);
    if (!v.is_string()) return false;
    std::ofstream out(path, std::ios::binary);
    out << decodeBase64(v.get<std::string>());
    return static_cast<bool>(out);
  }

  static std::string decodeBase64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
      const size_t value = alphabet.find(c);
      if (value == std::string::npos) continue;  // padding, line breaks
      bits = (bits << 6) | static_cast<unsigned>(value);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
    return out;
  }

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    const std::string request = folder_ + "/webdriver-request.json";
    std::string command = "curl -s --max-time 120 -X " + method;
    if (!body.is_null()) {
      std::ofstream(request, std::ios::binary) << body.dump();
      command += " -H 'Content-Type: application/json' --data-binary @'" + request + "'";
    }
    command += " 'http://127.0.0.1:" + std::to_string(kPort) + path + "'";
    const std::string answer = shellOutput(command);
    const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return {{"value", {{"error", "no JSON answer"}, {"text", answer}}}};
    return parsed;
  }

  std::string folder_;
  std::unique_ptr<ChildProcess> driver_;
  std::string session_;
};

}  // namespace orva::testing
