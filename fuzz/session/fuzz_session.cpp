// A whole session against the program's own catalogue: the serve loop runs in-process over a
// pipe pair, the input is arbitrary lines mixed with well-formed calls of the seven tools, and a
// host stand-in answers the program's kept-state requests as the input tells it: as the local
// host answers from the sample state (its own answering code over an in-memory store, started
// afresh each session, so that a try created in one session is read in that session only), a
// record of the sample under another key, an error (its message from the input), nothing, a
// reply to a wrong id, two replies, a line that is no JSON, a result that is no record, or a
// late answer. Requests wait a
// few milliseconds, so a session that the host starves ends quickly.
//
// Held on every input: every line the program writes is one JSON object of valid UTF-8 with
// "jsonrpc":"2.0"; the program's request ids are never reused within a link; each well-formed
// request gets exactly one reply, of the shape its method promises; a tool's value is JSON text;
// and no call outlives its requests' time-outs.
#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "catalogue.h"
#include "json/json.h"
#include "json/member.h"
#include "support/host.h"
#include "wirl-sdk/stdio/stdio.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestWait = 5ms;
// Far beyond what any session of the input's size can take: reaching it means a hang.
constexpr auto kHangBound = 60s;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_session: %s\n", what.c_str());
  std::abort();
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Tool runs in progress, so that a session ends only when its calls have.
std::atomic<int> running{0};

std::vector<wirl::stdio::Tool> countedCatalogue() {
  std::vector<wirl::stdio::Tool> tools = Catalogue();
  for (auto& t : tools) {
    t.Run = [run = t.Run](const wirl::stdio::Call& call, json::Value args) {
      ++running;
      auto r = run(call, args);
      --running;
      return r;
    };
  }
  return tools;
}

// bucket -> key -> the record's JSON text, from the sample state.
using Sample = testhost::TextBuckets;

Sample sample() {
  auto s = testhost::ReadSnapshot(WIRL_SAMPLE_STATE);
  require(s.has_value(), "the sample state does not read");
  return std::move(*s);
}

enum class Expect { Call, NoTool, Ping, List, Init, NoMethod };

// The host's side of one session: reads everything the program writes, answers its requests as
// the decisions say, and counts the replies to the session's own requests.
class Host {
 public:
  explicit Host(Sample sample)
      : sample_(std::move(sample)),
        buckets_(testhost::BucketsOf(sample_)),
        lines_(openOutput()),
        // Lines to the program go out from the link's own writer, so that the host's reading
        // never blocks on a full pipe while the loop waits on its output.
        link_(
            lines_, [this](std::string_view bytes) { return write(bytes); }, [this] { closeInput(); },
            [this](std::string l) {
              if (!l.empty() && l.back() == '\n') l.pop_back();
              line(l);
            }) {}
  int outFd() const { return outWrite_; }

  // A session's input: lines go there until close.
  void open(int fd) {
    {
      std::lock_guard lock(inMu_);
      in_ = fd;
    }
    link_.reopen();
  }
  void send(std::string line) { link_.send(std::move(line)); }
  // Closes the input once everything sent before is written.
  void close() { link_.close(); }

  void begin(uint64_t session, std::string decisions, std::vector<std::string> texts) {
    std::lock_guard lock(mu_);
    session_ = session;
    local_ = std::make_unique<testhost::State>(buckets_);
    decisions_ = std::move(decisions);
    texts_ = std::move(texts);
    next_ = 0;
    ids_.clear();
    expected_.clear();
    replies_.clear();
    pending_.clear();
  }
  void expect(const std::string& id, Expect kind) {
    std::lock_guard lock(mu_);
    expected_[id] = kind;
  }
  // Waits until every expected reply came; fails on a hang.
  void awaitReplies() {
    std::unique_lock lock(mu_);
    bool done = cv_.wait_for(lock, kHangBound, [&] {
      for (const auto& [id, kind] : expected_)
        if (!replies_.contains(id)) return false;
      return true;
    });
    if (!done) {
      for (const auto& [id, kind] : expected_)
        if (!replies_.contains(id)) fail("no reply to " + id + " (a lost reply or a hung call)");
    }
  }

 private:
  uint8_t decide() {
    if (decisions_.empty()) return 4;
    return uint8_t(decisions_[next_++ % decisions_.size()]);
  }
  std::string text() {
    if (texts_.empty()) return "";
    return texts_[decide() % texts_.size()];
  }

  // The output pipe lives as long as the process: a call can never write into a reused
  // descriptor, whatever it outlives.
  base::LineSplitter openOutput() {
    int out[2];
    require(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    outRead_ = out[0];
    outWrite_ = out[1];
    return base::LineSplitter(outRead_);
  }
  bool write(std::string_view bytes) {
    std::lock_guard lock(inMu_);
    return in_ >= 0 && base::WriteAll(in_, bytes);
  }
  void closeInput() {
    std::lock_guard lock(inMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  void line(std::string_view l) {
    require(base::ValidUTF8(l), "the program wrote a line that is not UTF-8");
    auto doc = json::Parse(std::string(l));
    require(doc && doc->root().isObject(), "the program wrote a line that is no JSON object: " + std::string(l));
    json::Value root = doc->root();
    auto version = root.find("jsonrpc");
    require(version && version->strEquals("2.0"), "a line without \"jsonrpc\":\"2.0\"");
    std::lock_guard lock(mu_);
    if (auto method = root.find("method")) {
      request(root, method->str(), l);
    } else {
      reply(root);
    }
    cv_.notify_all();
  }

  void request(const json::Value& root, const std::string& method, std::string_view line) {
    require(method == "wirl/state.get" || method == "wirl/state.keys" || method == "wirl/state.create",
            "the program asked the host for " + method);
    auto idv = root.find("id");
    require(idv && idv->isString() && idv->str().rfind("bundle-", 0) == 0, "a request without a bundle id");
    std::string id = idv->str();
    require(ids_.insert(id).second, "the request id " + id + " was used twice on one link");
    json::Value params;
    if (auto p = root.find("params")) params = *p;
    require(params.isObject(), "a request without params");
    auto read = testhost::ReadRequest(line);
    require(read.has_value(), "a request the local host does not read");
    const testhost::Request& r = *read;

    // A late answer to an earlier request goes out before this one is looked at.
    if (!pending_.empty() && decide() % 2 == 0) {
      answer(pending_.front());
      pending_.pop_front();
    }
    uint8_t d = decide();
    switch (d % 12) {
      case 0:  // nothing: the request times out
        break;
      case 1:
        pending_.push_back(r);
        break;
      case 2:
        send(testhost::ErrorLine(r.id, errorCode(), text()));
        break;
      case 3:
        send(testhost::ResultLine(r.id, "null"));
        break;
      case 5: {  // a result that is no record of the method
        static const char* odd[] = {
            "\"x\"",   "5", "[1,2]", "{\"key\":5}", "true", "{}", "[\"a\",7]", "{\"revision\":-1}", "{\"value\":1e999}",
            "[[[[]]]]"};
        send("{\"id\":" + r.id + ",\"result\":" + odd[decide() % 10] + "}");
        break;
      }
      case 6: {  // an id that is not the request's
        static const char* wrong[] = {"1", "\"bundle-0\"", "\"BUNDLE-1\"", "\"bundle\\u002d1\"", "null", "[]"};
        send("{\"id\":" + std::string(wrong[decide() % 6]) + ",\"result\":null}");
        break;
      }
      case 7:  // the same answer twice
        answer(r);
        answer(r);
        break;
      case 8:
        send(text().empty() ? "{\"id\":" : text());
        answer(r);
        break;
      case 9:  // neither result nor error: absent for a get, unreadable for the others
        send("{\"id\":" + r.id + "}");
        break;
      case 10:  // an error member of the wrong shape: the line is not a message
        send("{\"id\":" + r.id + ",\"error\":\"down\",\"result\":null}");
        break;
      default:
        answer(r);
    }
  }

  long long errorCode() {
    static const long long codes[] = {-32010, -32000, 0, -1, 1LL << 40};
    return codes[decide() % 5];
  }
  // A well-formed answer: the local host's, or one from the sample state and the input's texts.
  void answer(const testhost::Request& r) {
    const std::string& id = r.id;
    uint8_t d = decide();
    if (d % 2 == 0) {
      std::string line = local_->answer(r);
      require(!line.empty(), "the local host gave no reply line");
      send(std::move(line));
      return;
    }
    d /= 2;
    const auto& bucket = sample_[r.bucket()];
    std::string result;
    if (r.method == "wirl/state.keys") {
      result = "[";
      size_t i = 0;
      for (const auto& [k, v] : bucket) {
        if ((d >> (i++ % 8)) & 1) continue;
        if (result.size() > 1) result += ",";
        result += testhost::Quoted(k);
      }
      if (d % 5 == 0) result += std::string(result.size() > 1 ? "," : "") + testhost::Quoted(text());
      result += "]";
    } else if (r.method == "wirl/state.create") {
      if (d % 3 == 0) {
        send(testhost::ErrorLine(id, -32010, "the key " + r.key() + " exists"));
        return;
      }
      result = "{\"revision\":" + std::to_string(d) + "}";
    } else {
      std::string value;
      if (auto it = bucket.find(r.key()); it != bucket.end() && d % 4 != 0) {
        value = it->second;
      } else if (d % 4 == 1 && !bucket.empty()) {
        // Another record of the bucket, stored under this key.
        auto it2 = bucket.begin();
        std::advance(it2, d % bucket.size());
        value = it2->second;
      } else if (d % 4 == 2) {
        std::string t = text();
        auto raw = json::Compact(t);
        value = raw ? raw->bytes : testhost::Quoted(t);
      }
      result = value.empty() ? "null" : testhost::EntryResult(r.key(), value, d);
    }
    send(testhost::ResultLine(id, result));
  }

  void reply(const json::Value& root) {
    auto idv = root.find("id");
    if (!idv || !idv->isString()) return;
    std::string id = idv->str();
    if (id.rfind("zz-", 0) != 0) return;
    std::string prefix = "zz-" + std::to_string(session_) + "-";
    require(id.rfind(prefix, 0) == 0, "a reply to " + id + " came after its session had its reply");
    auto want = expected_.find(id);
    require(want != expected_.end(), "a reply to " + id + ", which was never sent");
    require(replies_.insert(id).second, id + " was answered twice");
    auto result = root.find("result");
    auto error = root.find("error");
    switch (want->second) {
      case Expect::Call: {
        require(result && result->isObject() && !error, id + ": a call's reply without a result");
        auto content = result->find("content");
        require(content && content->isArray() && content->size() == 1, id + ": a result without one content");
        json::Value c = *(*content).elements().begin();
        require(json::TextMember(c, "type") == "text", id + ": content that is not text");
        auto isError = result->find("isError");
        require(!isError || (isError->isBool() && isError->boolean()), id + ": isError that is not true");
        if (!isError)
          require(json::Parse(json::TextMember(c, "text").value_or("")).has_value(),
                  id + ": a tool value that is no JSON");
        break;
      }
      case Expect::NoTool:
      case Expect::NoMethod: {
        require(error && error->isObject() && !result, id + ": no error reply");
        auto code = error->find("code");
        long long want_code = want->second == Expect::NoTool ? -32602 : -32601;
        require(code && code->number() == std::to_string(want_code), id + ": the wrong error code");
        break;
      }
      case Expect::Ping:
        require(result && result->raw().bytes == "{}", id + ": a ping's reply is not {}");
        break;
      case Expect::List: {
        auto tools = result ? result->find("tools") : std::nullopt;
        require(tools && tools->isArray() && tools->size() == 7, id + ": the list does not hold the seven tools");
        break;
      }
      case Expect::Init:
        require(result && result->isObject() && json::TextMember(*result, "protocolVersion") == "2025-03-26",
                id + ": the initialize reply");
        break;
    }
  }

  Sample sample_;
  testhost::Buckets buckets_;
  std::unique_ptr<testhost::State> local_;
  int outRead_ = -1, outWrite_ = -1;
  std::mutex inMu_;
  int in_ = -1;  // the session's input, under inMu_
  base::LineSplitter lines_;
  testhost::Link link_;  // last: its reader calls into the rest

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t session_ = 0;
  std::string decisions_;
  std::vector<std::string> texts_;
  size_t next_ = 0;
  std::set<std::string> ids_;
  std::map<std::string, Expect> expected_;
  std::set<std::string> replies_;
  std::deque<testhost::Request> pending_;
};

struct World {
  Host host{sample()};
  std::vector<wirl::stdio::Tool> tools = countedCatalogue();
  uint64_t sessions = 0;
};

World* world = nullptr;

const char* kTools[] = {"checker_verdicts", "checker_pull", "checker_kept",     "checker_previews",
                        "checker_status",   "checker_try",  "checker_try_read", "checker_nope"};
const char* kArgNames[] = {"repository", "head", "trunk", "tests", "level", "group", "number", "digest", "id"};
const std::vector<std::string> kArgTexts = {"acme/api",
                                            "brimble/hq",
                                            "Acme/Web.git",
                                            "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678",
                                            "e8479475a839",
                                            "main",
                                            "release/2.4",
                                            "feature/login",
                                            "unit",
                                            "integration",
                                            "1722ddd76c4af785f44b8a87e53d51883a83b1d3038bad65f6b4539c128b49a0",
                                            "try-1742983200500000000",
                                            "acme=2eio/web_app",
                                            "TestA|TestB/sub",
                                            "",
                                            "e8479"};

std::string argValue(FuzzedDataProvider& in) {
  json::Writer w;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1:
    case 2:
      w.str(kArgTexts[in.ConsumeIntegralInRange<size_t>(0, kArgTexts.size() - 1)]);
      break;
    case 3:
      w.str(in.ConsumeRandomLengthString(48));
      break;
    case 4: {
      static const double numbers[] = {17, 40, 21, 4, 412, 33, 7, 17.9, -3.5, 1e300};
      w.number(in.ConsumeBool()
                   ? numbers[in.ConsumeIntegralInRange<size_t>(0, 9)]
                   : double(in.ConsumeIntegral<int32_t>()) / double(in.ConsumeIntegralInRange<int>(1, 10)));
      break;
    }
    case 5:
      w.boolean(in.ConsumeBool());
      break;
    case 6:
      w.null();
      break;
    default:
      return in.ConsumeBool() ? "[\"acme/api\"]" : "{\"a\":1}";
  }
  return w.take();
}

// Calls that reach each tool's deeper paths over the sample state.
const std::pair<const char*, const char*> kPresets[] = {
    {"checker_pull", R"({"repository":"acme/api","number":17})"},
    {"checker_pull", R"({"repository":"acme/web","number":4})"},
    {"checker_pull", R"({"repository":"brimble/hq","number":412})"},
    {"checker_verdicts", R"({"group":"release/2.4"})"},
    {"checker_kept", R"({"level":"unit","digest":"1722ddd76c4af785f44b8a87e53d51883a83b1d3038bad65f6b4539c128b49a0"})"},
    {"checker_previews", R"({"repository":"acme.io/web_app","head":"c55f424"})"},
    {"checker_try", R"({"repository":"acme/api","head":"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"})"},
    {"checker_try",
     R"({"repository":" Acme/Web.git ","head":"4b72b0f1bc57264d1b844735c7a35ba67cc8eaf8a1fa2e080c04eabb83dffad4","level":"integration","trunk":"main"})"},
    {"checker_try_read", R"({"id":"try-1742983200500000000"})"},
    {"checker_status", "{}"},
};

std::string callLine(FuzzedDataProvider& in, const std::string& id, const char* tool) {
  // A preset stands only for a tool that exists, so the reply's expected shape still holds.
  if (std::string_view(tool) != "checker_nope" && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    const auto& [name, args] = kPresets[in.ConsumeIntegralInRange<size_t>(0, std::size(kPresets) - 1)];
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"tools/call\",\"params\":{\"name\":\"" + name +
           "\",\"arguments\":" + args + "}}";
  }
  std::string args = "{";
  for (const char* name : kArgNames) {
    if (!in.ConsumeBool()) continue;
    if (args.size() > 1) args += ",";
    args += "\"" + std::string(name) + "\":" + argValue(in);
  }
  args += "}";
  std::string params = "{\"name\":\"" + std::string(tool) + "\"";
  if (in.ConsumeIntegralInRange<int>(0, 7) != 0) params += ",\"arguments\":" + args;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) params += ",\"_meta\":{\"wirl/caller\":\"wirl-ops.desk\"}";
  params += "}";
  return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"tools/call\",\"params\":" + params + "}";
}

// Whether a line could carry one of the session's own ids: any text in it, key or value, that
// decodes to something holding "zz-". Such a line could be answered under that id. The values
// still to look at wait on a stack of their own, so that a deep line costs heap, not C stack.
bool forges(json::Value root) {
  std::vector<json::Value> todo{root};
  while (!todo.empty()) {
    json::Value v = todo.back();
    todo.pop_back();
    if (v.isString() && v.str().find("zz-") != std::string::npos) return true;
    for (json::Value e : v.elements()) todo.push_back(e);
    for (json::Value k : v.keys()) {
      todo.push_back(k);
      todo.push_back(k.memberValue());
    }
  }
  return false;
}

// The input's own lines, less those that could pass for the session's requests.
std::string rawLines(std::string_view raw) {
  std::string out;
  for (size_t from = 0; from <= raw.size();) {
    size_t nl = raw.find('\n', from);
    if (nl == std::string_view::npos) nl = raw.size();
    std::string_view piece = raw.substr(from, nl - from);
    from = nl + 1;
    auto doc = json::Parse(std::string(piece));
    if (doc && forges(doc->root())) continue;
    out.append(piece);
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("WIRL_CHECKER_SETTINGS");
  ::setenv("WIRL_CHECKER_CAPACITY", "ci-1=2, ci-2=1", 1);
  ::unsetenv("WIRL_SERVED_MODULE");
  world = new World;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  Host& host = world->host;
  uint64_t session = ++world->sessions;
  std::string decisions = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 48));
  std::vector<std::string> texts;
  texts.reserve(3);
  for (int i = 0; i < 3; ++i) texts.push_back(in.ConsumeRandomLengthString(64));
  host.begin(session, std::move(decisions), std::move(texts));

  std::vector<std::string> lines;
  int n = 0;
  while (in.remaining_bytes() > 0 && lines.size() < 48) {
    std::string id = "zz-" + std::to_string(session) + "-" + std::to_string(++n);
    int op = in.ConsumeIntegralInRange<int>(0, 9);
    if (op < 4) {
      // Each piece ends in a line end, which the link adds.
      std::string raw = rawLines(in.ConsumeRandomLengthString(512));
      if (raw.empty()) continue;
      raw.pop_back();
      lines.push_back(std::move(raw));
    } else if (op < 9) {
      size_t tool = in.ConsumeIntegralInRange<size_t>(0, 7);
      host.expect(id, tool == 7 ? Expect::NoTool : Expect::Call);
      lines.push_back(callLine(in, id, kTools[tool]));
    } else {
      static const std::pair<const char*, Expect> other[] = {{"ping", Expect::Ping},
                                                             {"tools/list", Expect::List},
                                                             {"initialize", Expect::Init},
                                                             {"tools/lisT", Expect::NoMethod}};
      const auto& [method, kind] = other[in.ConsumeIntegralInRange<size_t>(0, 3)];
      host.expect(id, kind);
      lines.push_back("{\"id\":\"" + id + "\",\"method\":\"" + method + "\"}");
    }
  }
  std::string fence = "zz-" + std::to_string(session) + "-fence";
  host.expect(fence, Expect::Ping);

  int pipeIn[2];
  require(::pipe2(pipeIn, O_CLOEXEC) == 0, "pipe");
  host.open(pipeIn[1]);
  base::Status served;
  wirl::stdio::Options options;
  options.RequestTimeout = kRequestWait;
  std::thread loop([&] { served = wirl::stdio::ServeOn("fz", world->tools, pipeIn[0], host.outFd(), options); });
  for (auto& l : lines) host.send(std::move(l));
  host.send("{\"id\":\"" + fence + "\",\"method\":\"ping\"}");

  host.awaitReplies();
  // Calls of the input's own lines end by their time-outs at the latest.
  auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (running.load() > 0) {
    require(std::chrono::steady_clock::now() < deadline, "a call outlived its requests' time-outs");
    std::this_thread::sleep_for(1ms);
  }
  host.close();
  loop.join();
  ::close(pipeIn[0]);
  require(served.has_value(), "the serve loop failed: " + (served ? std::string() : served.error().text()));
  return 0;
}
