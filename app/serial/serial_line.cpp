/*
 * Reads a serial port on a thread of its own and hands the bytes to the loop. open() configures
 * the port, sets up the events to wait for and starts readLoop(), which posts each chunk to
 * onChunk_ and, if reading fails, a last message to onEnd_. The posted handlers hold a weak
 * reference to alive_, and replacing or resetting that token is what silences those still queued.
 * close() ends the thread before it frees what the thread uses, and open() begins with it, so a
 * line can be reopened at will.
 */
#include "serial/serial_line.h"

#include <libserialport.h>

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace orva {

namespace {

// Bounds how long close() can block on a quiet line, since the reader looks at stopReading_ only
// between waits. Zero would make sp_wait wait without limit.
constexpr unsigned kReaderWaitMs = 500;

// libserialport only has an OS message after SP_ERR_FAIL; its other codes
// say what went wrong by themselves. Call on the thread that saw `rc`.
std::string describe(sp_return rc, int& code) {
  switch (rc) {
    case SP_ERR_FAIL: {
      // Read before other calls can change the system's last error; the message is copied into
      // text before it is freed.
      code = sp_last_error_code();
      char* message = sp_last_error_message();
      std::string text = message != nullptr ? message : "unknown failure";
      sp_free_error_message(message);
      return text;
    }
    case SP_ERR_ARG: code = rc; return "invalid argument";
    case SP_ERR_MEM: code = rc; return "out of memory";
    case SP_ERR_SUPP: code = rc; return "not supported";
    default: code = rc; return "unexpected result";
  }
}

[[noreturn]] void throwSerial(const std::string& what, sp_return rc) {
  int code = 0;
  const std::string message = describe(rc, code);
  throw SerialPortError(what + ": " + message, code);
}

sp_parity parityOf(SerialSettings::Parity parity) {
  switch (parity) {
    case SerialSettings::Parity::kEven: return SP_PARITY_EVEN;
    case SerialSettings::Parity::kOdd: return SP_PARITY_ODD;
    case SerialSettings::Parity::kNone: break;
  }
  return SP_PARITY_NONE;
}

}  // namespace

SerialLine::SerialLine(boost::asio::io_context& loop, ChunkHandler onChunk, EndHandler onEnd)
    : loop_(loop), onChunk_(std::move(onChunk)), onEnd_(std::move(onEnd)) {}

SerialLine::~SerialLine() {
  // Chunks the reader still posts while close() waits for it then carry an expired token and are
  // dropped when the loop reaches them.
  alive_.reset();
  close();
}

bool SerialLine::open(const std::string& portName, const SerialSettings& settings) {
  close();
  // close() has joined the old reader, so everything it posted carries the old token and now
  // expires. This comes before the first step that can throw, so a failed open drops those chunks
  // as well.
  alive_ = std::make_shared<bool>(true);

  sp_port* port = nullptr;
  sp_return rc = sp_get_port_by_name(portName.c_str(), &port);
  if (rc != SP_OK) throwSerial("cannot find serial port " + portName, rc);

  // The port is configured whether or not it opened: a port that did not
  // open fails there, and the open's own reason is the one worth telling.
  const sp_return opened = sp_open(port, SP_MODE_READ_WRITE);
  // Taken right away, because the configuration calls below may overwrite the last error.
  int openCode = 0;
  const std::string openFailure = opened == SP_OK ? std::string() : describe(opened, openCode);

  sp_port_config* config = nullptr;
  // Releases what open() holds so far and throws on both paths, so no step after a failed one
  // runs. If the port never opened, the step's own result is discarded in favour of openFailure.
  auto fail = [&](const char* step, sp_return result) {
    if (config != nullptr) sp_free_config(config);
    if (opened == SP_OK) sp_close(port);
    sp_free_port(port);
    if (opened != SP_OK)
      throw SerialPortError("cannot open " + portName + ": " + openFailure, openCode);
    throwSerial(std::string("cannot configure ") + portName + " (" + step + ")", result);
  };
  if ((rc = sp_new_config(&config)) != SP_OK) fail("new config", rc);
  // Set in this order on a fresh configuration.
  if ((rc = sp_set_config_baudrate(config, settings.baudRate)) != SP_OK) fail("baud rate", rc);
  if ((rc = sp_set_config_parity(config, parityOf(settings.parity))) != SP_OK) fail("parity", rc);
  if ((rc = sp_set_config_bits(config, settings.dataBits)) != SP_OK) fail("data bits", rc);
  if ((rc = sp_set_config_cts(config, SP_CTS_IGNORE)) != SP_OK) fail("CTS", rc);
  if ((rc = sp_set_config_rts(config, SP_RTS_OFF)) != SP_OK) fail("RTS", rc);
  if ((rc = sp_set_config_stopbits(config, settings.stopBits)) != SP_OK) fail("stop bits", rc);
  if ((rc = sp_set_config_xon_xoff(config, SP_XONXOFF_DISABLED)) != SP_OK) fail("XON/XOFF", rc);
  if ((rc = sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE)) != SP_OK)
    fail("flow control", rc);
  if ((rc = sp_set_config(port, config)) != SP_OK) fail("apply", rc);
  sp_free_config(config);
  config = nullptr;

  int handle = -1;
  if (opened == SP_OK && sp_get_port_handle(port, &handle) == SP_OK && handle > 0) {
    // Handed to the member first, so that close() frees both the port and a half-built event set
    // if watching fails.
    port_ = port;
    if ((rc = sp_new_event_set(&events_)) != SP_OK ||
        (rc = sp_add_port_events(
             events_, port_, static_cast<sp_event>(SP_EVENT_RX_READY | SP_EVENT_ERROR))) != SP_OK) {
      // Described before close(), whose own calls could replace the error being reported.
      int code = 0;
      const std::string message = describe(rc, code);
      close();
      throw SerialPortError("cannot watch " + portName + ": " + message, code);
    }
    // The close() at the top left stopReading_ true, which would end the new reader at once. Both
    // flags are set before the thread starts, so a reader that fails immediately cannot have its
    // reading_ = false overwritten.
    stopReading_ = false;
    reading_ = true;
    reader_ = std::thread([this, alive = std::weak_ptr<bool>(alive_)] { readLoop(alive); });
    return true;
  }
  if (opened == SP_OK) sp_close(port);
  sp_free_port(port);
  return false;
}

void SerialLine::close() {
  stopReading_ = true;
  // The reader uses events_ and port_ without a lock, so both must outlive it. A reader that ended
  // by itself still has to be joined before reader_ can be assigned again.
  if (reader_.joinable()) reader_.join();
  if (events_ != nullptr) {
    sp_free_event_set(events_);
    events_ = nullptr;
  }
  if (port_ != nullptr) {
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  }
}

void SerialLine::readLoop(const std::weak_ptr<bool>& alive) {
  std::optional<std::string> failure;
  while (!stopReading_ && !failure) {
    sp_return rc = sp_wait(events_, kReaderWaitMs);
    // From here one number carries three cases: above zero is bytes to read, zero is a timeout
    // that just loops again, below zero is an error code.
    int waiting = rc == SP_OK ? sp_input_waiting(port_) : rc;
    if (waiting > 0) {
      std::vector<uint8_t> chunk(static_cast<size_t>(waiting));
      const int got = sp_nonblocking_read(port_, chunk.data(), chunk.size());
      if (got > 0) {
        chunk.resize(static_cast<size_t>(got));
        boost::asio::post(loop_, [this, alive, chunk = std::move(chunk)] {
          if (alive.lock()) onChunk_(chunk);
        });
        continue;
      }
      // A read of nothing gives 0 and goes back to waiting; a failed read gives a negative code,
      // which the check below turns into the failure.
      waiting = got;
    }
    if (waiting < 0) {
      int code = 0;
      failure =
          describe(static_cast<sp_return>(waiting), code) + " (code " + std::to_string(code) + ")";
    }
  }
  // A requested stop leaves failure empty, so onEnd_ is called only for a line that broke. Its
  // message is posted after the last chunk, so the owner gets the remaining bytes first.
  reading_ = false;
  if (failure) {
    // A hung-up line (an adapter pulled out) ends here; the owner sees
    // isOpen() turn false and opens it again.
    boost::asio::post(loop_, [this, alive, message = *failure] {
      if (alive.lock()) onEnd_(message);
    });
  }
}

}  // namespace orva
