#include "support/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "base/io.h"

extern char** environ;

namespace testhost {

namespace {

std::string strMember(const json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return "";
  auto m = obj.find(key);
  return m && m->isString() ? m->str() : "";
}

// A failed write means the program is gone; its reads will tell the test.
void writeAll(int fd, std::string_view s) { base::WriteAll(fd, s); }

}  // namespace

json::Raw RawOf(std::string_view text) {
  auto raw = json::Compact(text);
  if (!raw) throw std::invalid_argument("fixture is not JSON: " + std::string(text));
  return *raw;
}

ToolReply ParseToolReply(const std::string& line) {
  ToolReply r;
  auto doc = json::Parse(line);
  if (!doc || !doc->root().isObject()) return r;
  auto result = doc->root().find("result");
  if (!result || !result->isObject()) return r;
  if (auto e = result->find("isError"); e && e->isBool()) r.isError = e->boolean();
  auto content = result->find("content");
  if (!content || !content->isArray()) return r;
  for (json::Value c : content->elements()) {
    r.text = strMember(c, "text");
    break;
  }
  return r;
}

TestHost::TestHost(std::string program, Buckets buckets, std::vector<std::string> env)
    : buckets_(std::move(buckets)) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto& [b, entries] : buckets_)
    for (auto& [k, v] : entries) revisions_[{b, k}] = ++revision_;

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));

  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "WIRL_", 5) != 0) vars.emplace_back(*e);
  for (auto& v : env) vars.push_back(v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  reader_ = std::thread([this] { readLoop(); });
  errReader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stderr_.append(buf, static_cast<size_t>(n));
    }
  });
}

TestHost::~TestHost() { closeAndWait(); }

void TestHost::write(const std::string& line) {
  std::lock_guard<std::mutex> lk(wmu_);
  if (in_ >= 0) writeAll(in_, line);
}

void TestHost::send(const std::string& line) { write(line + "\n"); }

void TestHost::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buf.substr(start, nl - start);
      auto doc = json::Parse(line);
      std::string method = doc ? strMember(doc->root(), "method") : "";
      if (method.rfind("wirl/state.", 0) == 0) {
        std::unique_lock<std::mutex> lk(mu_);
        if (delay_.count() > 0) {
          thread_local std::minstd_rand pick(std::random_device{}());
          auto pause = std::chrono::microseconds(pick() % (delay_.count() + 1));
          delayed_.emplace(std::chrono::steady_clock::now() + pause, std::move(line));
          delayCv_.notify_all();
          continue;
        }
        lk.unlock();
        answer(doc->root(), method);
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    }
    buf.erase(0, start);
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (!buf.empty()) lines_.push_back(buf);
  eof_ = true;
  cv_.notify_all();
}

void TestHost::answer(const json::Value& msg, const std::string& method) {
  auto idv = msg.find("id");
  std::string id = idv ? std::string(idv->source()) : "null";
  json::Value params;
  if (auto p = msg.find("params")) params = *p;
  std::string bucket = strMember(params, "state"), key = strMember(params, "key");

  json::Writer w;
  // Members in the writer's key order, as the host node writes them: error, id, jsonrpc, result.
  auto reply = [&](auto&& result) {
    w.beginObject().key("id").raw(json::Raw{id}).key("jsonrpc").str("2.0").key("result");
    result();
    w.endObject();
  };
  auto refuse = [&](long long code, const std::string& message) {
    w.beginObject().key("error").beginObject().key("code").integer(code).key("message").str(message);
    w.endObject().key("id").raw(json::Raw{id}).key("jsonrpc").str("2.0").endObject();
  };
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back({method, params.isObject() || params.isArray() || params.isString()
                                     ? std::string(params.source())
                                     : ""});
    const Refusal* refusal = nullptr;
    for (const auto& r : refusals_)
      if (r.method == method && (r.bucket.empty() || r.bucket == bucket) &&
          (r.key.empty() || r.key == key))
        refusal = &r;
    if (refusal != nullptr) {
      refuse(refusal->code, refusal->message);
    } else if (method == "wirl/state.get") {
      auto b = buckets_.find(bucket);
      if (b == buckets_.end() || !b->second.count(key) || b->second[key].empty()) {
        reply([&] { w.null(); });
      } else {
        reply([&] {
          w.beginObject().key("key").str(key).key("value").raw(b->second[key]);
          w.key("revision").uinteger(revisions_[{bucket, key}]).endObject();
        });
      }
    } else if (method == "wirl/state.keys") {
      reply([&] {
        w.beginArray();
        auto b = buckets_.find(bucket);
        if (b != buckets_.end())
          for (auto it = b->second.rbegin(); it != b->second.rend(); ++it) w.str(it->first);
        w.endArray();
      });
    } else if (method == "wirl/state.create") {
      auto& b = buckets_[bucket];
      if (b.count(key)) {
        refuse(-32010, "the key " + key + " exists");
      } else {
        json::Raw value;
        if (auto v = params.isObject() ? params.find("value") : std::nullopt) value = v->raw();
        b[key] = value;
        uint64_t rev = revisions_[{bucket, key}] = ++revision_;
        reply([&] { w.beginObject().key("revision").uinteger(rev).endObject(); });
      }
    } else {
      refuse(-32601, "no " + method);
    }
  }
  write(w.take() + "\n");
}

void TestHost::delay(std::chrono::microseconds most) {
  std::lock_guard<std::mutex> lk(mu_);
  delay_ = most;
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
      delayCv_.wait_until(lk, due);
      continue;
    }
    std::string line = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    lk.unlock();
    auto doc = json::Parse(line);
    answer(doc->root(), strMember(doc->root(), "method"));
    lk.lock();
  }
}

std::optional<std::string> TestHost::readLine(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return !lines_.empty() || eof_; }) || lines_.empty())
    return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> TestHost::replyTo(const std::string& idJSON,
                                             std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  std::optional<std::string> found;
  auto look = [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      auto doc = json::Parse(*it);
      if (!doc || !doc->root().isObject()) continue;
      auto id = doc->root().find("id");
      if (id && id->source() == idJSON) {
        found = std::move(*it);
        lines_.erase(it);
        return true;
      }
    }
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

void TestHost::fail(const std::string& method, long long code, const std::string& message,
                    const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  refusals_.push_back({method, bucket, key, code, message});
}

void TestHost::put(const std::string& bucket, const std::string& key, json::Raw value) {
  std::lock_guard<std::mutex> lk(mu_);
  buckets_[bucket][key] = std::move(value);
  revisions_[{bucket, key}] = ++revision_;
}

Buckets TestHost::buckets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return buckets_;
}

std::vector<Request> TestHost::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

int TestHost::closeAndWait() {
  if (waited_) return status_;
  waited_ = true;
  {
    std::lock_guard<std::mutex> lk(wmu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // A program that does not end on its own within the guard is killed, so a faulty build fails
  // its test instead of hanging the suite.
  int st = 0;
  pid_t got = 0;
  for (int i = 0; i < 2000 && (got = ::waitpid(pid_, &st, WNOHANG)) == 0; ++i)
    ::usleep(10000);
  if (got == 0) {
    ::kill(pid_, SIGKILL);
    got = ::waitpid(pid_, &st, 0);
  }
  status_ = got == pid_ && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (reader_.joinable()) reader_.join();
  if (errReader_.joinable()) errReader_.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopDelays_ = true;
    delayCv_.notify_all();
  }
  if (delayer_.joinable()) delayer_.join();
  ::close(out_);
  ::close(err_);
  return status_;
}

}  // namespace testhost
