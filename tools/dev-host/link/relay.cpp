#include "link/relay.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/child.h"
#include "base/io.h"
#include "base/text.h"
#include "common/say.h"

namespace devhost {

namespace {

// The program's standard input, written by the relay and by the answering thread: the lock
// keeps each line whole. After a failed write nothing more is written.
class ProgramInput {
 public:
  explicit ProgramInput(std::shared_ptr<base::Child> child) : child_(std::move(child)) {}
  void write(std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    child_->write(line);
  }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    child_->closeInput();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Child> child_;
};

class Queue {
 public:
  void push(StateRequest r) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  // The next request; none once the queue is closed.
  std::optional<StateRequest> pop() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    StateRequest r = std::move(items_.front());
    items_.pop_front();
    return r;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StateRequest> items_;
  bool closed_ = false;
};

// What is open between the caller and the program, by id in its written form: the caller's
// requests that the program has not answered yet, and the program's own requests passed to the
// caller, each of which one reply of the caller may answer.
class Open {
 public:
  void callerAsked(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    ++caller_[id];
  }
  void programAnswered(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    if (take(caller_, id) && caller_.empty()) cv_.notify_all();
  }
  void programAsked(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    ++program_[id];
  }
  bool callerAnswers(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    return take(program_, id);
  }
  void programEnded() {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the program has answered every request of the caller, or has ended, or the
  // deadline passes; the ids still unanswered.
  std::vector<std::string> waitAnswered(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_until(g, deadline, [&] { return ended_ || caller_.empty(); });
    std::vector<std::string> left;
    if (!ended_) {
      for (const auto& [id, n] : caller_) left.insert(left.end(), static_cast<size_t>(n), id);
    }
    return left;
  }

 private:
  static bool take(std::map<std::string, int>& m, const std::string& id) {
    auto it = m.find(id);
    if (it == m.end()) return false;
    if (--it->second == 0) m.erase(it);
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> caller_, program_;
  bool ended_ = false;
};

// Our input to the program. Only lines with a method pass, and replies to the program's own
// requests that went to the caller: anything else could pass for the host's answer to a
// kept-state request.
void relayCaller(const std::shared_ptr<ProgramInput>& input, const std::shared_ptr<Open>& open, int endWaitSeconds) {
  base::LineSplitter in(0);
  std::string line;
  bool toldDrop = false;
  while (in.next(line)) {
    // A last line without a line end reaches the program with one, so that the program reads
    // it now rather than when its input closes, after the end-wait.
    if (!line.ends_with('\n')) line += '\n';
    auto m = ReadMessage(line);
    if (m && !m->method.empty()) {
      // A notification gets no answer, whatever it carries.
      if (m->id && !m->method.starts_with("notifications/")) open->callerAsked(m->id->bytes);
      input->write(line);
    } else if (m && m->id && open->callerAnswers(m->id->bytes)) {
      input->write(line);
    } else if (!toldDrop) {
      toldDrop = true;
      Complain("a line of the caller that is neither a request nor a notification, nor an answer to a request of "
               "the program, was dropped; later ones are dropped without a word");
    }
  }
  auto left = open->waitAnswered(std::chrono::steady_clock::now() + std::chrono::seconds(endWaitSeconds));
  if (!left.empty()) {
    std::string ids;
    for (const auto& id : left) ids += (ids.empty() ? "" : ", ") + id;
    Complain(base::Sprintf("the input ended and %d requests had no answer within %ds (ids %s); the program's input "
                           "is closed",
                           {static_cast<unsigned long>(left.size()), endWaitSeconds, ids}));
  }
  input->close();
}

}  // namespace

int Serve(Answerer answerer, const std::vector<std::string>& program, int endWaitSeconds,
          const std::function<void()>& started) {
  base::ChildOptions options;
  options.argv = program;
  auto launched = base::Child::Start(options);
  if (!launched) {
    Complain(base::Sprintf("cannot start %q: %s", {program[0], launched.error().text()}));
    return 127;
  }
  if (started) started();
  // Shared with the relay, which may outlive this function (below).
  std::shared_ptr<base::Child> child = std::move(*launched);
  auto input = std::make_shared<ProgramInput>(child);
  auto queue = std::make_shared<Queue>();
  auto open = std::make_shared<Open>();

  // Answers run on their own thread so that a slow database never holds up the relay.
  std::thread answering([input, queue, answerer = std::move(answerer)]() mutable {
    while (auto req = queue->pop()) {
      std::string reply = answerer.Answer(*req);
      if (!reply.empty()) input->write(reply);
    }
  });

  // The thread is left behind when the program ends first: it may sit in read(2) for good,
  // and everything it touches lives as long as it does.
  std::thread(relayCaller, input, open, endWaitSeconds).detach();

  // When nobody reads us any more, the program is still drained, so that it never sticks on
  // a full pipe, until it ends.
  std::string line;
  bool outputOK = true;
  while (child->readLine(line)) {
    auto m = ReadMessage(line);
    if (m && m->method.starts_with(kStatePrefix)) {
      queue->push(StateRequest{std::move(m->id), std::move(m->method), std::move(m->params)});
      continue;
    }
    if (outputOK) outputOK = base::WriteAll(1, line);
    if (m && m->id) {
      if (m->method.empty()) {
        open->programAnswered(m->id->bytes);
      } else {
        open->programAsked(m->id->bytes);
      }
    }
  }
  open->programEnded();

  int status = child->wait().value_or(1);
  queue->close();
  answering.join();
  return status;
}

}  // namespace devhost
