/*
 * Drives one child program through two threads that share a lock and a condition variable. mu_
 * guards the open ids, the queue and the two flags, and cv_ wakes both the answering thread and
 * waitAnswered, so each waiter tests its own condition. Writes to the child go under inputMu_
 * instead, so a slow write does not hold mu_, which the reader needs. Ending has a fixed order:
 * the input closes, the reader drains the output, the child's status is taken, and last the
 * answering thread is told to stop.
 */
#include "link/program.h"

#include "base/text.h"

namespace devhost {

std::string ProgramLine::replyID() const {
  if (!doc || !message.method.empty() || !message.id) return {};
  return message.id->raw().bytes;
}

base::Result<std::unique_ptr<ProgramLink>> ProgramLink::Start(Answerer& answerer,
                                                              const std::vector<std::string>& program, OnLine onLine,
                                                              std::function<void()> onEnd) {
  base::ChildOptions options;
  options.argv = program;
  auto started = base::Child::Start(options);
  if (!started) return base::Fail(base::Sprintf("cannot start %q: %s", {program[0], started.error().text()}));
  std::unique_ptr<ProgramLink> link(
      new ProgramLink(answerer, std::move(*started), std::move(onLine), std::move(onEnd)));
  // Both threads hold the bare pointer: the object sits on the heap and stays put when the
  // unique_ptr is handed on, and the destructor joins them before it goes.
  link->reader_ = std::thread([l = link.get()] { l->read(); });
  link->answering_ = std::thread([l = link.get()] { l->answer(); });
  return link;
}

ProgramLink::~ProgramLink() {
  closeInput();
  // A status already taken means wait() has run, so the child is not waited for or killed again.
  if (!status_ && !child_->wait(base::After(endWait))) child_->kill();
  wait();
}

bool ProgramLink::send(std::string_view line, std::string_view request) {
  if (!request.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    // Entered before the write, since the reply can be read before write returns.
    open_.insert(std::string(request));
  }
  std::lock_guard<std::mutex> g(inputMu_);
  return child_->write(line);
}

void ProgramLink::closeInput() {
  std::lock_guard<std::mutex> g(inputMu_);
  child_->closeInput();
}

std::vector<std::string> ProgramLink::waitAnswered(base::Deadline deadline) {
  std::unique_lock<std::mutex> g(mu_);
  auto done = [&] { return ended_ || open_.empty(); };
  if (deadline) {
    cv_.wait_until(g, *deadline, done);
  } else {
    cv_.wait(g, done);
  }
  // After the end no id can be answered any more, so none is reported, even if some still stand in
  // open_.
  if (ended_) return {};
  return {open_.begin(), open_.end()};
}

int ProgramLink::wait() {
  if (reader_.joinable()) reader_.join();
  if (!status_) status_ = child_->wait().value_or(1);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under mu_, so the answering thread cannot miss it between its test and its sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  if (answering_.joinable()) answering_.join();
  return *status_;
}

bool ProgramLink::ended() {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

// The calls open when a kept-state request comes: the program's request carries nothing that
// ties it to the call it serves, so a trace names every call it may serve.
static std::string openCalls(const std::multiset<std::string>& open) {
  std::string ids;
  for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
  return ids;
}

void ProgramLink::read() {
  std::string text;
  while (child_->readLine(text)) {
    ProgramLine line;
    line.text = text;
    if (auto doc = json::Parse(std::move(text))) {
      if (wirl::stdio::ReadMessage(doc->root(), line.message)) line.doc = std::move(*doc);
    }
    wirl::stdio::Message& m = line.message;
    if (line.doc && m.method.starts_with(kStatePrefix)) {
      StateRequest req;
      if (m.id) req.id = m.id->raw();
      req.method = std::move(m.method);
      if (m.params) req.params = m.params->raw();
      {
        std::lock_guard<std::mutex> g(mu_);
        req.during = openCalls(open_);
        queue_.push_back(std::move(req));
      }
      cv_.notify_all();
      continue;
    }
    // Told to the owner before the request counts as answered, so that whoever waits for the
    // answer finds it there. The owner may take the line: its id is read first.
    std::string id = line.replyID();
    if (onLine_) onLine_(line);
    if (!id.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = open_.find(id); it != open_.end()) {
        // Erases one entry only: an id sent twice stays open until its second reply.
        open_.erase(it);
        if (open_.empty()) cv_.notify_all();
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
  }
  cv_.notify_all();
  if (onEnd_) onEnd_();
}

void ProgramLink::answer() {
  for (;;) {
    StateRequest req;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping_ is set; requests queued before the stop are answered first.
      if (queue_.empty()) return;
      req = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string reply = answerer_.Answer(req);
    if (!reply.empty()) send(reply);
  }
}

}  // namespace devhost
