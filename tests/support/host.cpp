/*
 * Plays the host's side of a line-based JSON-RPC exchange: kept-state requests are answered from a
 * store in memory, and the other lines are held for the test. A Link's reading thread passes each
 * line to Host::onLine, which queues it for the answering thread or keeps it for readLine and
 * replyTo. Replies travel from State::answer into the Link's queue, and its writing thread sends
 * them by due time. State, Pauses, Link and Host each have a separate mutex. At teardown the
 * program's output has to end first, because joining the Link's reader blocks until then.
 */
#include "support/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/io.h"
#include "json/member.h"

namespace testhost {

// Wraps each text without checking it, so it has to be valid JSON already. A bucket comes into
// being with its first entry: one without keys in `texts` is absent from the result.
Buckets BucketsOf(const TextBuckets& texts) {
  Buckets out;
  for (const auto& [bucket, entries] : texts)
    for (const auto& [key, value] : entries) out[bucket][key] = json::Raw{value};
  return out;
}

// One bucket that is not an object rejects the whole snapshot, so no partly filled result gets
// out: {"a":{"k":1}} gives a -> k -> 1, {"a":1} gives none.
std::optional<TextBuckets> SnapshotOf(std::string_view text) {
  auto doc = json::Parse(std::string(text));
  if (!doc || !doc->root().isObject()) return std::nullopt;
  TextBuckets out;
  for (json::Value b : doc->root().keys()) {
    if (!b.memberValue().isObject()) return std::nullopt;
    // Taking the reference creates the bucket even if the loop below adds nothing, so {"a":{}}
    // yields an empty "a".
    auto& bucket = out[b.str()];
    for (json::Value k : b.memberValue().keys()) bucket[k.str()] = k.memberValue().raw().bytes;
  }
  return out;
}

// None covers both a file that does not open and content that SnapshotOf rejects.
std::optional<TextBuckets> ReadSnapshot(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream all;
  all << f.rdbuf();
  return SnapshotOf(all.str());
}

json::Raw RawOf(std::string_view text) {
  auto raw = json::Compact(text);
  if (!raw) throw std::invalid_argument("fixture is not JSON: " + std::string(text));
  return *raw;
}

// ---- Lines ----

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

// Only `tool` is escaped; the id and the arguments go in as they stand. CallLine("7", "get") gives
// {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get","arguments":{}}}.
std::string CallLine(const std::string& idJSON, std::string_view tool, std::string_view argsJSON) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + idJSON + ",\"method\":\"tools/call\",\"params\":{\"name\":";
  json::AppendString(line, tool);
  line += ",\"arguments\":";
  line += argsJSON;
  return line + "}}";
}

// Both arguments are pasted in unescaped, so a text id must bring its own quotes.
std::string ResultLine(const std::string& idJSON, std::string_view result) {
  return "{\"id\":" + idJSON + ",\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}";
}

// The message is escaped, the id is not: ErrorLine("3", -1, "no") gives
// {"error":{"code":-1,"message":"no"},"id":3,"jsonrpc":"2.0"}.
std::string ErrorLine(const std::string& idJSON, long long code, std::string_view message) {
  std::string line = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  json::AppendString(line, message);
  return line + "},\"id\":" + idJSON + ",\"jsonrpc\":\"2.0\"}";
}

std::string EntryResult(std::string_view key, std::string_view value, uint64_t revision) {
  std::string out = "{\"key\":";
  json::AppendString(out, key);
  out += ",\"revision\":" + std::to_string(revision) + ",\"value\":";
  out += value;
  return out + "}";
}

std::optional<ToolReply> ReadToolReply(const std::string& line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->root().isObject()) return std::nullopt;
  auto result = doc->root().find("result");
  if (!result || !result->isObject()) return std::nullopt;
  auto content = result->find("content");
  // The size test also protects the dereference of begin() below, since an empty array has no
  // first element.
  if (!content || !content->isArray() || content->size() != 1) return std::nullopt;
  json::Value c = *content->elements().begin();
  if (json::TextMember(c, "type") != "text") return std::nullopt;
  // An item of type "text" whose "text" member is missing is still accepted, with an empty text.
  ToolReply r{json::TextMember(c, "text").value_or(""), false};
  if (auto e = result->find("isError")) {
    // An explicit false is refused just like a non-boolean, so a successful reply has to leave the
    // member out.
    if (!e->isBool() || !e->boolean()) return std::nullopt;
    r.isError = true;
  }
  return r;
}

// Turns none into an empty reply; to tell a malformed line from an empty text, use ReadToolReply.
ToolReply ParseToolReply(const std::string& line) { return ReadToolReply(line).value_or(ToolReply{}); }

// ---- State ----

std::optional<Request> ReadRequest(std::string_view line) {
  auto req = devhost::ReadStateRequest(line);
  if (!req) return std::nullopt;
  Request r;
  // A missing id stays "", which State::answer turns back into no id.
  if (req->id) r.id = std::move(req->id->bytes);
  r.method = std::move(req->method);
  r.params = std::move(req->params.bytes);
  return r;
}

namespace {

// Parses the params anew on each call; params that do not parse give "", as does a missing member.
std::string paramText(const std::string& params, std::string_view name) {
  auto doc = json::ParseBorrowed(params);
  return doc ? json::TextMember(doc->root(), name).value_or("") : "";
}

}  // namespace

std::string Request::bucket() const { return paramText(params, "state"); }
std::string Request::key() const { return paramText(params, "key"); }

namespace {

// The buckets as a snapshot the store loads: buckets to keys to stored values. An empty value
// stands for no entry.
std::string snapshotOf(const Buckets& buckets) {
  json::Writer w;
  w.beginObject();
  for (const auto& [bucket, entries] : buckets) {
    // The object is opened before the entries are looked at, so a bucket whose values are all
    // empty is still written, as {}.
    w.key(bucket).beginObject();
    for (const auto& [key, value] : entries)
      if (!value.empty()) w.key(key).raw(value);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

}  // namespace

State::State(const Buckets& buckets, devhost::AnswerOptions options) {
  auto store = devhost::Store::Open("");
  if (!store) throw std::runtime_error("the in-memory store: " + store.error().text());
  if (auto st = store->Load(snapshotOf(buckets)); !st) throw std::invalid_argument("the buckets: " + st.error().text());
  answerer_ = std::make_unique<devhost::Answerer>(std::move(*store), std::move(options));
}

// The lock is held for the whole exchange, so `once` cannot hit another thread's request and the
// log keeps the order of answering.
std::string State::answer(Request req, const std::optional<devhost::Fault>& once) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& faults = answerer_->options().faults;
  if (once) faults.insert(faults.begin(), *once);
  // The answering code's own form of the request, lent the request's bytes and given them back.
  devhost::StateRequest asked{req.id.empty() ? std::nullopt : std::optional<json::Raw>(json::Raw{std::move(req.id)}),
                              std::move(req.method),
                              json::Raw{std::move(req.params)},
                              {}};
  std::string reply = answerer_->Answer(asked);
  if (asked.id) req.id = std::move(asked.id->bytes);
  req.method = std::move(asked.method);
  req.params = std::move(asked.params.bytes);
  if (once) faults.erase(faults.begin());
  log_.push_back(std::move(req));
  // Link::sendAt adds a line end itself, so one left here would put an empty line after the reply.
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

void State::fail(const std::string& method, long long code, const std::string& message, const std::string& bucket,
                 const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& faults = answerer_->options().faults;
  faults.insert(faults.begin(), devhost::Fault{method, bucket, key, code, message});
}

void State::put(const std::string& bucket, const std::string& key, const json::Raw& value) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto rev = answerer_->store().Put(bucket, key, value); !rev)
    throw std::runtime_error("put " + bucket + "/" + key + ": " + rev.error().text());
}

void State::clear(const std::string& bucket) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto st = answerer_->store().Clear(bucket); !st)
    throw std::runtime_error("clear " + bucket + ": " + st.error().text());
}

// Dumps the store to text and reads it back. Because BucketsOf drops buckets without entries, a
// cleared bucket is missing from the result, not present and empty.
Buckets State::buckets() const {
  std::lock_guard<std::mutex> lk(mu_);
  auto dump = answerer_->store().Dump();
  if (!dump) throw std::runtime_error("the in-memory store: " + dump.error().text());
  auto texts = SnapshotOf(*dump);
  if (!texts) throw std::runtime_error("the in-memory store's dump does not read");
  return BucketsOf(*texts);
}

std::vector<Request> State::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

size_t State::answered() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_.size();
}

// ---- Link ----

Link::Link(base::LineSplitter& from, Write write, std::function<void()> close, OnLine onLine,
           std::function<void()> onEnd)
    : write_(std::move(write)), close_(std::move(close)), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {
  // The threads start in the body, once every member is initialised, because onLine_ may be called
  // right away. `from` is held by reference and must outlive the reader.
  writer_ = std::thread([this] { writeLoop(); });
  reader_ = std::thread([this, &from] { readLoop(from); });
}

// Lines still waiting in due_ are dropped, and close_ is not called for a pending close. The last
// join blocks until the program's output ends.
Link::~Link() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
  joinReader();
}

void Link::readLoop(base::LineSplitter& from) {
  std::string line;
  while (from.next(line)) onLine_(std::move(line));
  if (onEnd_) onEnd_();
}

void Link::joinReader() {
  if (reader_.joinable()) reader_.join();
}

void Link::queue(std::optional<std::string> bytes, std::chrono::steady_clock::time_point at) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // closed_ turns true only when the writer reaches the close. A line queued between close() and
    // that moment is accepted here, then dropped by due_.clear() if it is due after the close.
    if (closed_ && bytes) return;
    // seq_ keeps lines due at the same instant in sending order; with the time alone as key,
    // emplace would discard the second one.
    due_.emplace(std::make_pair(at, seq_++), std::move(bytes));
  }
  cv_.notify_all();
}

void Link::send(std::string line, std::chrono::microseconds pause) {
  sendAt(std::move(line), std::chrono::steady_clock::now() + pause);
}

void Link::sendAt(std::string line, std::chrono::steady_clock::time_point at) { queue(std::move(line) + "\n", at); }

void Link::close() { queue(std::nullopt, std::chrono::steady_clock::now()); }

void Link::reopen() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = false;
}

void Link::writeLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto at = due_.begin()->first.first;
    if (std::chrono::steady_clock::now() < at) {
      // A newly queued line may be due sooner, so every wake-up goes back to the top and looks at
      // the first entry again.
      cv_.wait_until(lk, at);
      continue;
    }
    std::optional<std::string> bytes = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    if (!bytes) {
      // What is due later would go to an input that is gone.
      closed_ = true;
      due_.clear();
      lk.unlock();
      close_();
      lk.lock();
      continue;
    }
    // Writing can block on a full pipe. With the lock released, other threads can go on queueing
    // lines meanwhile.
    lk.unlock();
    // A failed write means the program is gone; its reads tell the test.
    write_(*bytes);
    lk.lock();
  }
}

// ---- A serve loop of this process ----

Served::Served(std::string module, std::vector<wirl::stdio::Tool> tools, wirl::stdio::Options options)
    : tools_(std::move(tools)) {
  ::signal(SIGPIPE, SIG_IGN);
  // O_CLOEXEC keeps these ends out of programs launched meanwhile; an inherited copy of a write
  // end would stop its reader from meeting the end.
  if (::pipe2(toProgram_, O_CLOEXEC) != 0 || ::pipe2(fromProgram_, O_CLOEXEC) != 0)
    throw std::runtime_error("the pipes of a serve loop");
  lines_ = base::LineSplitter(fromProgram_[0]);
  loop_ = std::thread([this, module = std::move(module), options = std::move(options)] {
    auto st = wirl::stdio::ServeOn(module, tools_, toProgram_[0], fromProgram_[1], options);
    std::lock_guard<std::mutex> lk(mu_);
    status_ = std::move(st);
  });
}

Served::~Served() {
  // A test that wants the loop's result asks finish() for it; the end of a fixture has no one to
  // tell it to.
  (void)finish();
  ::close(fromProgram_[0]);
}

void Served::closeInput() {
  std::lock_guard<std::mutex> lk(mu_);
  if (toProgram_[1] >= 0) ::close(toProgram_[1]);
  toProgram_[1] = -1;
}

base::Status Served::awaitEnd() {
  // The join comes before the lock, because the loop's thread takes mu_ to store its status and
  // would deadlock against a holder waiting for it.
  if (loop_.joinable()) loop_.join();
  std::lock_guard<std::mutex> lk(mu_);
  // ended_ keeps a second call, such as the destructor's after a finish(), from closing descriptor
  // numbers that may have been reused by then.
  if (!ended_) {
    ended_ = true;
    ::close(toProgram_[0]);
    ::close(fromProgram_[1]);
  }
  return status_;
}

base::Status Served::finish() {
  closeInput();
  return awaitEnd();
}

// ---- The host ----

Pauses::Pauses(Delays delays, uint64_t seed) : delays_(delays), rng_(seed != 0 ? seed : std::random_device{}()) {}

// The modulus makes `most` itself reachable: with share 1, most 500 and pace 100, a pause lies
// between 100 and 600 microseconds. With `most` at zero nothing is drawn and the pause is just
// `pace`.
std::chrono::microseconds Pauses::next() {
  std::lock_guard<std::mutex> lk(mu_);
  auto p = delays_.pace;
  if (delays_.most.count() > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < delays_.share)
    p += std::chrono::microseconds(rng_() % uint64_t(delays_.most.count() + 1));
  return p;
}

void Pauses::set(Delays delays) {
  std::lock_guard<std::mutex> lk(mu_);
  delays_ = delays;
}

Host::Host(base::LineSplitter& from, Link::Write write, std::function<void()> close, const Buckets& buckets,
           const Script& script)
    : state_(buckets, script.answering),
      pauses_(script.delays, script.seed),
      link_(
          from, std::move(write), std::move(close), [this](std::string line) { onLine(std::move(line)); },
          [this] {
            std::lock_guard<std::mutex> lk(mu_);
            eof_ = true;
            cv_.notify_all();
          }) {
  // The link's reader is already running here, so a request may have arrived; it waits in asked_
  // and the loop's predicate finds it.
  answering_ = std::thread([this] { answerLoop(); });
}

// The answering thread sends through link_, so it is joined before the members are destroyed.
// Requests still in asked_ go unanswered.
Host::~Host() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  askedCv_.notify_all();
  answering_.join();
}

void Host::answerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    askedCv_.wait(lk, [&] { return stop_ || !asked_.empty(); });
    if (stop_) return;
    auto [due, req] = std::move(asked_.front());
    asked_.pop_front();
    // Answering happens without the lock, so the reader can go on queueing requests and lines.
    lk.unlock();
    if (std::string reply = state_.answer(std::move(req)); !reply.empty()) link_.sendAt(std::move(reply), due);
    lk.lock();
  }
}

void Host::onLine(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (auto req = ReadRequest(line)) {
    // The due time counts from arrival, not from the answer: with a 5 ms pause and 2 ms spent
    // answering, the reply waits only 3 ms more.
    auto due = std::chrono::steady_clock::now() + pauses_.next();
    std::lock_guard<std::mutex> lk(mu_);
    asked_.emplace_back(due, std::move(*req));
    askedCv_.notify_one();
    return;
  }
  // A line that is not a JSON object, or has no "id", is kept under an empty id; readLine still
  // returns it.
  std::string id;
  if (auto doc = json::Parse(line); doc && doc->root().isObject())
    if (auto v = doc->root().find("id")) id = std::string(v->source());
  std::lock_guard<std::mutex> lk(mu_);
  lines_.emplace_back(std::move(id), std::move(line));
  cv_.notify_all();
}

// Also resets `pace` to zero. Requests already queued keep the due time they were given.
void Host::delay(std::chrono::microseconds most) { pauses_.set(Delays{1.0, most, {}}); }

std::optional<std::string> Host::readLine(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  // Lines kept before the end are still handed out after it; none comes only once the queue is
  // empty.
  if (!cv_.wait_for(lk, wait, [&] { return !lines_.empty() || eof_; }) || lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front().second);
  lines_.pop_front();
  return line;
}

std::optional<std::string> Host::replyTo(const std::string& idJSON, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<std::string> found;
  // The predicate itself takes the match out of the queue, under the lock. Ids compare as written,
  // so 7 does not match "7", and of two lines with one id the earlier wins.
  cv_.wait_for(lk, wait, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->first != idJSON) continue;
      found = std::move(it->second);
      lines_.erase(it);
      return true;
    }
    return eof_;
  });
  return found;
}

std::string Host::call(int id, const std::string& tool, const std::string& argsJSON, std::chrono::milliseconds wait) {
  // Compacting removes line breaks from a fixture written over several lines, which would
  // otherwise split the request. Arguments that are not JSON throw before anything is sent.
  send(CallLine(std::to_string(id), tool, RawOf(argsJSON).bytes));
  return replyTo(std::to_string(id), wait).value_or("");
}

// ---- A launched program ----

TestHost::TestHost(const std::string& program, const Buckets& buckets, std::vector<std::string> env) {
  ::signal(SIGPIPE, SIG_IGN);
  base::ChildOptions launch;
  launch.argv = {program};
  launch.env = std::move(env);
  launch.clearWirl = true;
  launch.pipeStderr = true;
  auto child = base::Child::Start(launch);
  if (!child) throw std::runtime_error("spawn " + program + ": " + child.error().text());
  // child_ is set before the Host exists because the Host's callbacks go through it. It is also
  // declared first, so the Host is destroyed before the child.
  child_ = std::move(*child);
  Script script;
  script.answering.descendingKeys = true;
  host_ = std::make_unique<Host>(
      child_->output(), [this](std::string_view bytes) { return child_->write(bytes); },
      [this] { child_->closeInput(); }, buckets, script);
}

TestHost::~TestHost() { closeAndWait(); }

int TestHost::closeAndWait() {
  // The destructor calls this too, so a repeated call just returns the stored status.
  if (waited_) return status_;
  waited_ = true;
  host_->link().close();
  // A program that does not end on its own within the guard is killed, so a faulty build fails
  // its test instead of hanging the suite.
  auto status = child_->wait(base::After(std::chrono::seconds(20)));
  if (!status) {
    child_->kill();
    status = child_->wait();
  }
  status_ = child_->signalled() ? -1 : status.value_or(-1);
  // With the program ended its output ends as well, so the reader finishes; after this join every
  // line it read has reached the Host.
  host_->link().joinReader();
  stderr_ = child_->stderrText();
  return status_;
}

}  // namespace testhost
