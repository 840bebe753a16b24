/*
 * Runs a program as a child process and plays the host on its pipes. One thread reads the child's
 * output: a kept-state request is answered from the store, either at once or after a pause by a
 * second thread, and any other line is queued for readLine and replyTo. mu_ guards the queue, the
 * store, the request log and the pauses, while wmu_ guards the child's input, so a write to the
 * pipe never happens with mu_ held. Shutdown ends the child first and joins the threads after it.
 */
#include "support/host.h"

#include <signal.h>

#include <random>
#include <stdexcept>

namespace testhost {

namespace {

std::string strMember(const json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return "";
  auto m = obj.find(key);
  return m && m->isString() ? m->str() : "";
}

}  // namespace

json::Raw RawOf(std::string_view text) {
  auto raw = json::Compact(text);
  if (!raw) throw std::invalid_argument("fixture is not JSON: " + std::string(text));
  return *raw;
}

std::optional<ToolReply> ReadToolReply(const std::string& line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->root().isObject()) return std::nullopt;
  auto result = doc->root().find("result");
  if (!result || !result->isObject()) return std::nullopt;
  auto content = result->find("content");
  if (!content || !content->isArray() || content->size() != 1) return std::nullopt;
  json::Value c = *content->elements().begin();
  if (strMember(c, "type") != "text") return std::nullopt;
  // strMember gives "" for a missing member and for one that is no string, so a text item without
  // a usable "text" still counts as a reply, with an empty text.
  ToolReply r{strMember(c, "text"), false};
  if (auto e = result->find("isError")) {
    // An explicit false is refused like a value of the wrong type; only a missing member leaves
    // the flag false.
    if (!e->isBool() || !e->boolean()) return std::nullopt;
    r.isError = true;
  }
  return r;
}

ToolReply ParseToolReply(const std::string& line) { return ReadToolReply(line).value_or(ToolReply{}); }

namespace {

// The buckets as a snapshot the store loads: buckets to keys to stored values. An empty value
// stands for no entry.
std::string snapshotOf(const Buckets& buckets) {
  json::Writer w;
  w.beginObject();
  for (const auto& [bucket, entries] : buckets) {
    w.key(bucket).beginObject();
    for (const auto& [key, value] : entries)
      if (!value.empty()) w.key(key).raw(value);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

}  // namespace

TestHost::TestHost(const std::string& program, const Buckets& buckets, std::vector<std::string> env) {
  ::signal(SIGPIPE, SIG_IGN);
  auto store = devhost::Store::Open("");
  if (!store) throw std::runtime_error("the in-memory store: " + store.error().text());
  if (auto st = store->Load(snapshotOf(buckets)); !st) throw std::invalid_argument("the buckets: " + st.error().text());
  devhost::AnswerOptions options;
  options.descendingKeys = true;
  answerer_ = std::make_unique<devhost::Answerer>(std::move(*store), std::move(options));

  base::ChildOptions launch;
  launch.argv = {program};
  launch.env = std::move(env);
  launch.clearWirl = true;
  launch.pipeStderr = true;
  auto child = base::Child::Start(launch);
  if (!child) throw std::runtime_error("spawn " + program + ": " + child.error().text());
  child_ = std::move(*child);
  // Started last, because readLoop uses child_ and answerer_ from its first line on. A throw above
  // this point leaves no thread to join.
  reader_ = std::thread([this] { readLoop(); });
}

// The threads must be joined before their members go away, since destroying a joinable std::thread
// terminates the process.
TestHost::~TestHost() { closeAndWait(); }

// The test, the reader and the delay thread all write here, so the lock keeps one line from
// landing inside another.
void TestHost::write(const std::string& line) {
  // A failed write means the program is gone; its reads will tell the test.
  std::lock_guard<std::mutex> lk(wmu_);
  child_->write(line);
}

void TestHost::send(const std::string& line) { write(line + "\n"); }

void TestHost::readLoop() {
  std::string line;
  while (child_->readLine(line)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (auto req = devhost::ReadStateRequest(line)) {
      std::unique_lock<std::mutex> lk(mu_);
      if (delay_.count() > 0) {
        thread_local std::minstd_rand pick(std::random_device{}());
        // Both ends are included: with delay_ at 500, the remainder by 501 lies between 0 and 500
        // microseconds.
        auto pause = std::chrono::microseconds(pick() % (delay_.count() + 1));
        delayed_.emplace(std::chrono::steady_clock::now() + pause, std::move(*req));
        delayCv_.notify_all();
        continue;
      }
      // answer locks mu_ itself and a std::mutex is not recursive, so the lock has to be released
      // first.
      lk.unlock();
      answer(*req);
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Wakes waiting readers at the end of output, so they give up at once instead of sitting out
  // their whole wait.
  eof_ = true;
  cv_.notify_all();
}

// Logs and serves the request under one hold of mu_, so the log has the order in which the store
// saw the requests. With pauses, that can differ from the order of arrival.
void TestHost::answer(const devhost::StateRequest& req) {
  std::string reply;
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back({req.method, req.params.bytes});
    reply = answerer_->Answer(req);
  }
  // A request without an id, or one hit by a fault of code 0, yields an empty reply: it is logged,
  // but nothing is written.
  if (!reply.empty()) write(reply);
}

void TestHost::delay(std::chrono::microseconds most) {
  std::lock_guard<std::mutex> lk(mu_);
  delay_ = most;
  // The thread is started by the first call only; a later call just changes the bound for requests
  // that arrive after it.
  if (!delayer_.joinable()) delayer_ = std::thread([this] { delayLoop(); });
}

void TestHost::delayLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopDelays_) {
    if (delayed_.empty()) {
      delayCv_.wait(lk);
      continue;
    }
    auto due = delayed_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // A new request wakes this wait early, and the loop then looks at the first entry again. If
      // that entry was due in 800 microseconds and the new one is due in 300, the new one is
      // served first.
      delayCv_.wait_until(lk, due);
      continue;
    }
    devhost::StateRequest req = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    lk.unlock();
    answer(req);
    lk.lock();
  }
}

std::optional<std::string> TestHost::readLine(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  // Lines queued before the end of output are still handed out after it; eof_ matters only once
  // the queue is empty.
  if (!cv_.wait_for(lk, wait, [&] { return !lines_.empty() || eof_; }) || lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> TestHost::replyTo(const std::string& idJSON, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<std::string> found;
  auto look = [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      auto doc = json::Parse(*it);
      if (!doc || !doc->root().isObject()) continue;
      auto id = doc->root().find("id");
      // The id is compared as JSON text, so a string id has to be passed with its quotes.
      if (id && id->source() == idJSON) {
        found = std::move(*it);
        lines_.erase(it);
        return true;
      }
    }
    // The queue is searched before this point, so a reply that came just before the end of output
    // is still found.
    return eof_;
  };
  cv_.wait_for(lk, wait, look);
  return found;
}

std::string TestHost::call(int id, const std::string& tool, const std::string& argsJSON) {
  json::Writer w;
  w.beginObject().key("id").integer(id).key("jsonrpc").str("2.0").key("method").str("tools/call");
  w.key("params").beginObject().key("arguments").raw(RawOf(argsJSON)).key("name").str(tool);
  w.endObject().endObject();
  send(w.take());
  return replyTo(std::to_string(id)).value_or("");
}

void TestHost::fail(const std::string& method, long long code, const std::string& message, const std::string& bucket,
                    const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& faults = answerer_->options().faults;
  // Answer uses the first fault that matches, so inserting at the front is what makes a later
  // refusal win.
  faults.insert(faults.begin(), devhost::Fault{method, bucket, key, code, message});
}

void TestHost::put(const std::string& bucket, const std::string& key, const json::Raw& value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto rev = answerer_->store().Put(bucket, key, value); !rev)
    throw std::runtime_error("put " + bucket + "/" + key + ": " + rev.error().text());
}

Buckets TestHost::buckets() const {
  std::lock_guard<std::mutex> lk(mu_);
  auto dump = answerer_->store().Dump();
  if (!dump) throw std::runtime_error("the in-memory store: " + dump.error().text());
  auto doc = json::Parse(*dump);
  Buckets out;
  // A bucket without keys does not show up in the copy, because its entry is created only when a
  // key is stored in it.
  for (json::Value b : doc->root().keys())
    for (json::Value k : b.memberValue().keys()) out[b.str()][k.str()] = k.memberValue().raw();
  return out;
}

std::vector<Request> TestHost::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

int TestHost::closeAndWait() {
  // Makes a second call harmless, such as the destructor's after the test has already closed the
  // host.
  if (waited_) return status_;
  waited_ = true;
  {
    std::lock_guard<std::mutex> lk(wmu_);
    child_->closeInput();
  }
  // A program that does not end on its own within the guard is killed, so a faulty build fails
  // its test instead of hanging the suite.
  auto status = child_->wait(base::After(std::chrono::seconds(20)));
  if (!status) {
    child_->kill();
    status = child_->wait();
  }
  status_ = child_->signalled() ? -1 : status.value_or(-1);
  // The reader stops at the end of the child's output, so it is joined only after the child has
  // ended or been killed.
  if (reader_.joinable()) reader_.join();
  stderr_ = child_->stderrText();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set once the reader is gone, so no further request can be queued. Holding mu_ keeps
    // delayLoop from missing the change between its check and its wait; requests still pausing are
    // dropped.
    stopDelays_ = true;
    delayCv_.notify_all();
  }
  if (delayer_.joinable()) delayer_.join();
  return status_;
}

}  // namespace testhost
