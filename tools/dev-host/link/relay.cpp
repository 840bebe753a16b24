#include "link/relay.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/child.h"
#include "base/io.h"
#include "base/text.h"
#include "common/say.h"
#include "link/program.h"
#include "wirl-sdk/stdio/rpc.h"

namespace devhost {

namespace {

// Our standard output, written by the relay of the program's lines and by the parse errors
// told to the caller: the lock keeps each line whole. After a failed write nothing more is
// written, and the program is still drained, so that it never sticks on a full pipe.
class Output {
 public:
  void write(std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    if (ok_) ok_ = base::WriteAll(1, line);
  }

 private:
  std::mutex mu_;
  bool ok_ = true;
};

// The program's own requests passed to the caller, by id in its written form: each may be
// answered by one reply of the caller.
class Asked {
 public:
  void add(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    ++ids_[id];
  }
  bool take(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return false;
    if (--it->second == 0) ids_.erase(it);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> ids_;
};

// Our input to the program. Only lines with a method pass, and replies to the program's own
// requests that went to the caller: anything else could pass for the host's answer to a
// kept-state request.
void relayCaller(const std::shared_ptr<ProgramLink>& link, const std::shared_ptr<Asked>& asked,
                 const std::shared_ptr<Output>& out, int endWaitSeconds) {
  base::LineSplitter in(0);
  std::string line;
  bool toldDrop = false;
  while (in.next(line)) {
    // A last line without a line end reaches the program with one, so that the program reads
    // it now rather than when its input closes, after the end-wait.
    if (!line.ends_with('\n')) line += '\n';
    auto doc = json::ParseBorrowed(line);
    if (!doc) {
      // A blank line is no message at all; anything else was meant as one.
      if (line.find_first_not_of(" \t\r\n") != std::string::npos) out->write(ParseErrorLine(doc.error().text()));
      continue;
    }
    wirl::stdio::Message m;
    bool read = wirl::stdio::ReadMessage(doc->root(), m);
    if (read && !m.method.empty()) {
      // A notification gets no answer, whatever it carries.
      bool request = m.id && !m.method.starts_with("notifications/");
      link->send(line, request ? std::string_view(m.id->raw().bytes) : std::string_view());
    } else if (read && m.id && asked->take(m.id->raw().bytes)) {
      link->send(line);
    } else if (!toldDrop) {
      toldDrop = true;
      Complain("a line of the caller that is neither a request nor a notification, nor an answer to a request of "
               "the program, was dropped; later ones are dropped without a word");
    }
  }
  auto left = link->waitAnswered(std::chrono::steady_clock::now() + std::chrono::seconds(endWaitSeconds));
  if (!left.empty()) {
    std::string ids;
    for (const auto& id : left) ids += (ids.empty() ? "" : ", ") + id;
    Complain(base::Sprintf("the input ended and %d requests had no answer within %ds (ids %s); the program's input "
                           "is closed",
                           {static_cast<unsigned long>(left.size()), endWaitSeconds, ids}));
  }
  link->closeInput();
}

}  // namespace

std::string ParseErrorLine(std::string_view why) {
  if (why.starts_with("json: ")) why.remove_prefix(6);
  return wirl::stdio::ErrorLine(json::Raw{}, -32700, base::Sprintf("the line is not JSON: %s", {why})) + "\n";
}

int Serve(Answerer& answerer, const std::vector<std::string>& program, int endWaitSeconds,
          const std::function<void()>& started) {
  auto out = std::make_shared<Output>();
  auto asked = std::make_shared<Asked>();
  auto launched = ProgramLink::Start(answerer, program, [out, asked](ProgramLine& line) {
    out->write(line.text);
    const auto& m = line.message;
    if (line.doc && m.id && !m.method.empty()) asked->add(m.id->raw().bytes);
  });
  if (!launched) {
    Complain(launched.error().text());
    return 127;
  }
  if (started) started();
  // Shared with the relay, which may outlive this function: it may sit in read(2) for good
  // once the program has ended, and everything it touches lives as long as it does.
  std::shared_ptr<ProgramLink> link = std::move(*launched);
  std::thread(relayCaller, link, asked, out, endWaitSeconds).detach();
  return link->wait();
}

}  // namespace devhost
