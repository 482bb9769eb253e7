// ruler_console: loads the camera plugin the way the application does and
// lets an engineer (or a test) drive the ruler channel one line at a time.
//
//   <method> [json]   call a method, e.g.  SetCommand "Measure"
//   sleep MS          hold the following commands back for MS milliseconds
//   listen | cancel   subscribe to / unsubscribe from the event channel
//   post MSG          post window message MSG (decimal or 0x..) to the view
//
// Every reply and every event is printed as one JSON object per line when it
// happens. At end of input the console waits for outstanding replies, then
// shuts the host down and exits.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "orva_host/host.h"
#include "protocol.h"

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using orva::host::Value;
using orva::host::ValueKind;
using orva_ruler_flow::protocol::kEventChannel;
using orva_ruler_flow::protocol::kMethodChannel;

namespace {

void PrintLine(const json& j) {
  // One write per line: the plugin logs to the same stream from its threads.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json ToJson(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return nullptr;
    case ValueKind::Bool: return v.get<bool>();
    case ValueKind::Int32: return v.get<int32_t>();
    case ValueKind::Int64: return v.get<int64_t>();
    case ValueKind::Double: return v.get<double>();
    case ValueKind::String: return v.get<std::string>();
    case ValueKind::Bytes: return json{{"bytes", v.get<orva::host::Bytes>().size()}};
    case ValueKind::List: {
      json list = json::array();
      for (const auto& item : v.get<orva::host::ValueList>()) list.push_back(ToJson(item));
      return list;
    }
    case ValueKind::Map: {
      json map = json::object();
      for (const auto& [key, item] : v.get<orva::host::ValueMap>()) map[key] = ToJson(item);
      return map;
    }
  }
  return nullptr;
}

// Integers that fit go as 32-bit, as the application's codec would send them.
Value FromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      const int64_t n = j.get<int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX) return Value(static_cast<int32_t>(n));
      return Value(n);
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      orva::host::ValueList list;
      for (const auto& item : j) list.push_back(FromJson(item));
      return Value(std::move(list));
    }
    case json::value_t::object: {
      orva::host::ValueMap map;
      for (const auto& [key, item] : j.items()) map.insert_or_assign(key, FromJson(item));
      return Value(std::move(map));
    }
    default: return Value();
  }
}

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

class Console {
 public:
  Console(asio::io_context& io, orva::host::Host& host) : io_(io), host_(host), timer_(io) {}

  // Loop thread. A std::nullopt line marks the end of input.
  void Enqueue(std::optional<std::string> line) {
    queue_.push_back(std::move(line));
    if (!sleeping_) Pump();
  }

  void Listen() {
    orva::host::StreamCallbacks callbacks;
    callbacks.onEvent = [](const Value& event) { PrintLine(json{{"event", ToJson(event)}}); };
    callbacks.onError = [](const orva::host::StreamError& e) {
      PrintLine(json{{"streamError", {{"code", e.code}, {"message", e.message}}}});
    };
    callbacks.onDone = [] { PrintLine(json{{"streamDone", true}}); };
    subscription_ = host_.listen(kEventChannel, std::move(callbacks));
  }

 private:
  void Pump() {
    while (!queue_.empty() && !sleeping_) {
      std::optional<std::string> line = std::move(queue_.front());
      queue_.pop_front();
      if (!line) {
        at_end_ = true;
        FinishIfDone();
        return;
      }
      Run(*line);
    }
  }

  void Run(const std::string& raw) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') return;
    const auto space = line.find_first_of(" \t");
    const std::string name = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : Trim(line.substr(space));

    if (name == "sleep") {
      char* end = nullptr;
      const long ms = std::strtol(rest.c_str(), &end, 10);
      if (rest.empty() || *end != '\0' || ms < 0) return Complain(line, "sleep needs milliseconds");
      sleeping_ = true;
      timer_.expires_after(std::chrono::milliseconds(ms));
      timer_.async_wait([this](const boost::system::error_code&) {
        sleeping_ = false;
        Pump();
      });
      return;
    }
    if (name == "listen") return Listen();
    if (name == "cancel") return subscription_.cancel();
    if (name == "post") {
      char* end = nullptr;
      const unsigned long message = std::strtoul(rest.c_str(), &end, 0);
      if (rest.empty() || *end != '\0') return Complain(line, "post needs a message number");
      if (orva_window_post_message(host_.viewWindow(), static_cast<uint32_t>(message), 0, 0) == 0)
        Complain(line, "the view window is gone");
      return;
    }

    Value argument;
    if (!rest.empty()) {
      try {
        argument = FromJson(json::parse(rest));
      } catch (const json::exception& e) {
        return Complain(line, std::string("argument is not JSON: ") + e.what());
      }
    }
    ++pending_;
    host_.invokeMethod(kMethodChannel, name, std::move(argument),
                       [this, name](orva::host::MethodOutcome outcome) {
                         PrintOutcome(name, outcome);
                         --pending_;
                         FinishIfDone();
                       });
  }

  static void PrintOutcome(const std::string& method, const orva::host::MethodOutcome& o) {
    using Kind = orva::host::MethodOutcome::Kind;
    switch (o.kind) {
      case Kind::Success: PrintLine(json{{"method", method}, {"result", ToJson(o.value)}}); break;
      case Kind::Error:
        PrintLine(json{{"method", method}, {"error", {{"code", o.code}, {"message", o.message}}}});
        break;
      case Kind::NotImplemented:
        PrintLine(json{{"method", method}, {"notImplemented", true}});
        break;
      case Kind::MissingPlugin:
        PrintLine(
            json{{"method", method},
                 {"error", {{"code", orva::host::kMissingPluginCode}, {"message", o.message}}}});
        break;
    }
  }

  static void Complain(const std::string& line, const std::string& why) {
    PrintLine(json{{"input", line}, {"consoleError", why}});
  }

  void FinishIfDone() {
    if (!at_end_ || pending_ > 0) return;
    subscription_.cancel();
    host_.shutdown();
    io_.stop();
  }

  asio::io_context& io_;
  orva::host::Host& host_;
  asio::steady_timer timer_;
  orva::host::Subscription subscription_;
  std::deque<std::optional<std::string>> queue_;
  bool sleeping_ = false;
  bool at_end_ = false;
  int pending_ = 0;
};

}  // namespace

int main() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  orva::host::Host host(io);
  if (!host.loadPlugin()) return 1;

  Console console(io, host);
  console.Listen();

  // Standard input blocks, so it is read on a thread of its own; the loop
  // keeps delivering replies and events meanwhile.
  std::thread reader([&io, &console] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(io, [&console, line] { console.Enqueue(line); });
    }
    asio::post(io, [&console] { console.Enqueue(std::nullopt); });
  });

  io.run();
  reader.join();
  return 0;
}
