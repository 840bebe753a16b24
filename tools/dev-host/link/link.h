// The one-shot link: the program started under the host as a served session would start it
// (through the host's side of the link, program.h), the MCP handshake made, then requests sent,
// several side by side when asked, each reply matched to its request by id and read once.
// `call`, `tools` and anything else that builds on tools' answers (a report of the state) use it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "link/program.h"
#include "state/answer.h"

namespace devhost {

// One tool's answer: the texts of its content joined, and whether it is a failed result.
struct ToolAnswer {
  std::string text;
  bool failed = false;
};

struct ToolCall {
  std::string name;
  json::Raw arguments;  // an object; empty sends {}
};

// A reply's "result": the value, in the document of the reply line that holds it.
struct Reply {
  json::Document doc;
  json::Value result;
};

class Link {
 public:
  // Starts the program and sends the handshake. The failure's text is the complaint.
  static base::Result<std::unique_ptr<Link>> Start(Answerer& answerer, const std::vector<std::string>& program);
  ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one request (params a JSON text, or empty for none): its id, to Await.
  long long Send(std::string_view method, std::string_view params);
  // The reply to the request of that id: its "result". A refusal of the program is an error
  // with its code (-32602 for an unknown tool or bad params); an error of code 0 means no reply
  // came.
  base::Result<Reply> Await(long long id);
  base::Result<Reply> Request(std::string_view method, std::string_view params) { return Await(Send(method, params)); }

  // The tools the program lists: the "tools" array of its tools/list result.
  base::Result<json::Document> Tools();
  // One tools/call, sent; and its answer.
  long long SendCall(const ToolCall& call);
  base::Result<ToolAnswer> AwaitCall(long long id);
  base::Result<ToolAnswer> Call(const ToolCall& call) { return AwaitCall(SendCall(call)); }

 private:
  Link() = default;
  void take(ProgramLine& line);
  void end();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long long, std::optional<ProgramLine>> waiting_;  // sent, by id: the reply once it came
  bool ended_ = false;
  long long next_ = 2;  // 1 is the handshake's
  // Last, so that it ends, and its reading thread with it, before what that thread touches.
  std::unique_ptr<ProgramLink> program_;
};

// How many calls CallTools keeps on their way at once: the program starts a thread for each
// call, and more on their way keep more of its cores busy (docs/performance.md has the
// figures), far below the program's own bound on calls at once.
inline constexpr size_t kCallsInFlight = 128;

// Several tools called in one launch of the program, side by side: each answer in the order of
// the calls, or the error that ended them all (the first in that order). `progress`, when given,
// is told each answer as it comes: how many have come of how many.
base::Result<std::vector<ToolAnswer>> CallTools(Answerer& answerer, const std::vector<std::string>& program,
                                                const std::vector<ToolCall>& calls,
                                                const std::function<void(size_t, size_t)>& progress = {});

}  // namespace devhost
