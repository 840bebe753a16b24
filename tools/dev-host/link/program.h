// The host's side of one launch of the program, which the relay, the one-shot link and the HTTP
// front share: the program started as the platform starts it, its output read on a thread of
// its own with each line parsed once, its kept-state requests answered from the Answerer on an
// answering thread (so that a slow answer never holds up the reading), every other line handed
// to the owner, and the caller's requests kept open until the program answers them, so that a
// kept-state request can be told beside the calls it may serve.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/error.h"
#include "json/json.h"
#include "state/answer.h"
#include "wirl-sdk/stdio/message.h"

namespace devhost {

// One line of the program, read once: its document and message when it reads as one by the
// program's own rules.
struct ProgramLine {
  std::string text;  // as written, with its "\n"
  std::optional<json::Document> doc;
  wirl::stdio::Message message;  // values point into doc; meaningful when doc is set
  // The id of a reply (no method) in its written form; empty for anything else.
  std::string replyID() const;
};

class ProgramLink {
 public:
  // Called on the reading thread for each line that is not a kept-state request; it may move
  // the line away.
  using OnLine = std::function<void(ProgramLine&)>;

  // Starts the program (its environment passed through) and its reading and answering threads;
  // `onEnd` runs on the reading thread at the end of the program's output. The failure's text
  // is the complaint.
  static base::Result<std::unique_ptr<ProgramLink>> Start(Answerer& answerer, const std::vector<std::string>& program,
                                                          OnLine onLine, std::function<void()> onEnd = {});
  // Closes the program's input and waits for it to end, killing it after `endWait`.
  ~ProgramLink();
  ProgramLink(const ProgramLink&) = delete;
  ProgramLink& operator=(const ProgramLink&) = delete;

  // Writes one line (with its "\n") whole; `request` is the id of a request of the caller, which
  // stays open until the program answers it. False once a write failed.
  bool send(std::string_view line, std::string_view request = {});
  void closeInput();
  // Waits until every request sent is answered, or the program ended, or the deadline passes:
  // the ids still open.
  std::vector<std::string> waitAnswered(base::Deadline deadline);
  // Waits for the program to end and its output to be read, and stops answering: its exit
  // status. Called by the owner only.
  int wait();
  bool ended();
  pid_t pid() const { return child_->pid(); }

  // How long the end waits for the program once its input is closed, before it is killed.
  std::chrono::milliseconds endWait{10000};

 private:
  ProgramLink(Answerer& answerer, std::unique_ptr<base::Child> child, OnLine onLine, std::function<void()> onEnd)
      : answerer_(answerer), child_(std::move(child)), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {}
  void read();
  void answer();
  Answerer& answerer_;
  std::unique_ptr<base::Child> child_;
  OnLine onLine_;
  std::function<void()> onEnd_;
  std::mutex inputMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<std::string> open_;  // the caller's requests not yet answered, by written id
  std::deque<StateRequest> queue_;
  bool ended_ = false, stopping_ = false;
  std::optional<int> status_;
  std::thread reader_, answering_;
};

}  // namespace devhost
