// The host link: the serve loop over a byte input and output (one JSON-RPC 2.0 message per
// line), the catalogue of tools it serves, and the context each call runs in, through which the
// kept-state client (state.h) reaches the host. Nothing in it is process-wide: each loop is a
// session of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "wirl-sdk/stdio/transport.h"

namespace wirl::stdio {

namespace detail {
class Session;
}

// What a call knows of where it runs: the session its requests to the host go over and who
// called (the host's "wirl/caller" when it is a dotted name of ASCII words, else "unproven").
// The serve loop makes one for each tool call and each notification (a notification has no
// caller); its requests wait the session's request time-out. One made without a session fails
// every request with the error that no serve loop has started.
class Call {
 public:
  Call() = default;
  Call(std::shared_ptr<detail::Session> session, std::string caller)
      : session_(std::move(session)), caller_(std::move(caller)) {}

  const std::string& Caller() const { return caller_; }
  const std::shared_ptr<detail::Session>& session() const { return session_; }

 private:
  std::shared_ptr<detail::Session> session_;
  std::string caller_;
};

// The value of a call as a tool writes it, piece by piece: each piece is JSON text (the pieces
// together make the value's text), escaped straight into the reply line as it comes, so that
// a long answer is held once.
class Answer {
 public:
  virtual ~Answer() = default;
  virtual void append(std::string_view json) = 0;
};

// One served tool.
struct Tool {
  std::string Name;
  std::string Description;
  // The input schema as listed: a JSON object's written form, or empty when absent.
  json::Raw Input;
  // Runs a call: takes the arguments object (never absent: an empty object when the call
  // carries none) and returns the JSON text of the tool's value, or the tool's failure.
  std::function<base::Result<std::string>(const Call& call, json::Value args)> Run;
  // Runs a call that writes its value into `out` as it goes (a failure makes what was written
  // moot); when set, the serve loop calls it instead of Run.
  std::function<base::Status(const Call& call, json::Value args, Answer& out)> Stream = {};
};

// The Run of a tool that streams: its pieces joined into one text.
std::function<base::Result<std::string>(const Call&, json::Value)> Collected(
    std::function<base::Status(const Call& call, json::Value args, Answer& out)> stream);

// The settings of one serve loop, fixed at its start and passed on to what it runs.
struct Options {
  // How long a request waits for the host's reply.
  std::chrono::milliseconds RequestTimeout{30000};
  // Far above the calls a host holds in flight (thousands), far below what exhausts the threads
  // or the memory of an ordinary machine: a call past either is refused as busy, at once.
  size_t MostCalls = 16384;
  size_t MostCallBytes = size_t(1) << 30;
  // The lines read for the dispatch while it cannot take them (its write blocked): past either
  // bound the reader stops reading, and the host meets a full pipe. The bytes bound bounds the
  // answers said and not yet written too.
  size_t MostQueuedBytes = size_t(64) << 20;
  size_t MostQueuedLines = 65536;
  // Given the session's context before the first line is read, so that a bundle registers its
  // handlers (notify.h) before any notification can come.
  std::function<void(const Call&)> Started = {};
};

// Runs the serve loop over `transport` until the input ends (success) or reading fails or a
// line is over 16 MiB (the error), and the answers to the lines read before are written (or the
// output has taken nothing for half a second). Calls still running go on in their threads. An
// empty module name means the value of WIRL_SERVED_MODULE, else "bundle".
base::Status ServeOver(std::string module, const std::vector<Tool>& tools, std::shared_ptr<Transport> transport,
                       const Options& options = {});

// ServeOver the file descriptors `in` and `out` (FdTransport).
base::Status ServeOn(std::string module, const std::vector<Tool>& tools, int in, int out, const Options& options = {});

// ServeOn over standard input and output.
base::Status Serve(std::string module, const std::vector<Tool>& tools);

}  // namespace wirl::stdio
