// The one-shot link: the program started under the host as a served session would start it, the
// MCP handshake made, then requests sent one at a time, the program's kept-state requests
// answered from the Answerer until each reply comes. `call`, `tools` and anything else that
// builds on tools' answers (a report of the state) use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.h"
#include "base/error.h"
#include "json/json.h"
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

class Link {
 public:
  // Starts the program and sends the handshake. The failure's text is the complaint.
  static base::Result<std::unique_ptr<Link>> Start(Answerer& answerer, const std::vector<std::string>& program);
  // Closes the program's input and waits for it to end.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one request (params a JSON text, or empty for none) and answers the program's
  // kept-state requests until its reply comes: the reply's "result". A refusal of the program
  // is an error with its code (-32602 for an unknown tool or bad params); an error of code 0
  // means no reply came.
  base::Result<json::Document> Request(std::string_view method, std::string_view params);

  // The tools the program lists: the "tools" array of its tools/list result.
  base::Result<json::Document> Tools();
  // One tools/call.
  base::Result<ToolAnswer> Call(const ToolCall& call);

 private:
  Link(Answerer& answerer, std::unique_ptr<base::Child> child) : answerer_(answerer), child_(std::move(child)) {}
  Answerer& answerer_;
  std::unique_ptr<base::Child> child_;
  bool inputOK_ = true, ended_ = false;
  long long next_ = 2;  // 1 is the handshake's
};

// Several tools called in one launch of the program, in order: each answer, or the error that
// ended them all.
base::Result<std::vector<ToolAnswer>> CallTools(Answerer& answerer, const std::vector<std::string>& program,
                                                const std::vector<ToolCall>& calls);

}  // namespace devhost
