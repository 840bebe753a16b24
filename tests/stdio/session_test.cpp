// The session over the in-memory transport: the intake's bounds, the end of the input with lines
// queued and with a write blocked, a host that reads late, failures that reach every waiting
// request, and answers ready together gathered into one write. Every wait has a bound.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/stdio/harness.h"
#include "wirl-sdk/stdio/state.h"
#include "wirl-sdk/stdio/transport.h"

namespace {

using namespace std::chrono_literals;
using stdio_test::tool;
using wirl::stdio::MemoryTransport;

std::string ping(int id) { return "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}"; }
std::string pong(int id) { return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}"; }

// A serve loop over a memory transport in a thread of its own.
class Session {
 public:
  explicit Session(std::vector<wirl::stdio::Tool> tools = {}, wirl::stdio::Options options = {})
      : tools_(std::move(tools)) {
    std::promise<base::Status> done;
    ended_ = done.get_future();
    thread_ = std::thread([this, options, done = std::move(done)]() mutable {
      done.set_value(wirl::stdio::ServeOver("test", tools_, host_, options));
    });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    host_->Resume();
    host_->CloseInput();
    thread_.join();
  }

  MemoryTransport& host() { return *host_; }
  // The loop's result once it returned within `bound`; none when it did not.
  std::optional<base::Status> end(std::chrono::milliseconds bound = 5s) {
    if (ended_.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

 private:
  std::vector<wirl::stdio::Tool> tools_;
  std::shared_ptr<MemoryTransport> host_ = std::make_shared<MemoryTransport>();
  std::future<base::Status> ended_;
  std::thread thread_;
};

// A tool that gets one key and puts what came of it into `out`.
wirl::stdio::Tool getter(std::promise<std::string>& out) {
  return tool("get", [&out](const wirl::stdio::Call& call, json::Value) -> base::Result<std::string> {
    auto got = wirl::stdio::KeptState(call, "b").Get("k");
    out.set_value(got ? "answered" : got.error().text());
    return std::string("null");
  });
}

TEST(Session, lines_read_before_the_end_are_all_answered_in_order) {
  stdio_test::Deadline deadline(20s);
  Session s;
  for (int i = 1; i <= 200; i++) s.host().Send(ping(i));
  s.host().CloseInput();
  for (int i = 1; i <= 200; i++) ASSERT_EQ(s.host().Next(), pong(i));
  auto st = s.end();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->has_value());
}

TEST(Session, the_intake_stops_reading_at_its_bounds_and_goes_on_once_the_dispatch_takes) {
  stdio_test::Deadline deadline(20s);
  struct Case {
    const char* name;
    size_t lines, bytes;
    size_t held;  // lines read while the answer of the first waits
  } cases[] = {
      {"lines", 3, size_t(64) << 20, 3},
      // Each ping line is 24 bytes: the reader reads while fewer than 50 are held.
      {"bytes", 65536, 50, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wirl::stdio::Options options;
    options.MostQueuedLines = c.lines;
    options.MostQueuedBytes = c.bytes;
    Session s({}, options);
    s.host().Stop();
    for (int round = 0; round < 2; round++) {
      for (int i = 1; i <= 10; i++) s.host().Send(ping(i));
      ASSERT_TRUE(s.host().AwaitBlockedWrite());
      ASSERT_TRUE(s.host().AwaitUnread(10 - c.held));
      // Nothing more is read while the write waits.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(s.host().Unread(), 10 - c.held);
      s.host().Resume();
      for (int i = 1; i <= 10; i++) ASSERT_EQ(s.host().Next(), pong(i));
      s.host().Stop();
    }
  }
}

TEST(Session, answers_ready_together_go_out_in_one_write) {
  stdio_test::Deadline deadline(60s);
  // The host cannot see when the dispatch has made all four answers, so on a busy machine one
  // may still be in the making when the write is let go: a few tries, and one must gather all
  // four (without gathering, none does).
  bool gathered = false;
  for (int attempt = 0; attempt < 5 && !gathered; attempt++) {
    Session s;
    s.host().Stop();
    s.host().Send(ping(1));
    ASSERT_TRUE(s.host().AwaitBlockedWrite());
    for (int i = 2; i <= 5; i++) s.host().Send(ping(i));
    ASSERT_TRUE(s.host().AwaitUnread(0));
    size_t before = s.host().Writes();
    s.host().Resume();
    for (int i = 1; i <= 5; i++) ASSERT_EQ(s.host().Next(), pong(i));
    // The four queued behind the blocked one are written together.
    gathered = s.host().Writes() == before + 1;
  }
  EXPECT_TRUE(gathered) << "the answers queued behind a blocked write never went out in one write";
}

TEST(Session, the_end_ends_the_loop_with_a_write_blocked_and_a_late_reader_gets_what_was_due) {
  stdio_test::Deadline deadline(20s);
  struct Case {
    const char* name;
    bool readsLate;  // the host reads again within the end's grace
  } cases[] = {{"never reads", false}, {"reads late", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.host().Stop();
    s.host().Send(ping(1));
    ASSERT_TRUE(s.host().AwaitBlockedWrite());
    s.host().Send(ping(2));
    s.host().CloseInput();
    if (c.readsLate) {
      std::this_thread::sleep_for(100ms);
      s.host().Resume();
      EXPECT_EQ(s.host().Next(), pong(1));
      EXPECT_EQ(s.host().Next(), pong(2));
    }
    auto st = s.end();
    ASSERT_TRUE(st) << "the loop did not end";
    EXPECT_TRUE(st->has_value());
  }
}

TEST(Session, every_waiting_and_later_request_fails_at_once_when_the_link_ends) {
  stdio_test::Deadline deadline(20s);
  struct Case {
    const char* name;
    std::function<void(MemoryTransport&)> end;
    const char* why;
  } cases[] = {
      {"end of input", [](MemoryTransport& h) { h.CloseInput(); }, "the input from the runtime ended"},
      {"failed read", [](MemoryTransport& h) { h.FailInput("no input"); },
       "reading the input from the runtime failed: no input"},
      {"failed output",
       [](MemoryTransport& h) {
         h.FailOutput("broken pipe");
         h.Send(ping(9));  // its answer is the write that fails
       },
       "the output to the runtime failed: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> waited, later;
    wirl::stdio::Options options;
    options.RequestTimeout = 15s;  // far beyond the deadline of the test
    Session s({getter(waited),
               [&] {
                 auto t = getter(later);
                 t.Name = "later";
                 return t;
               }()},
              options);
    s.host().Send(R"({"id":1,"method":"tools/call","params":{"name":"get"}})");
    ASSERT_EQ(stdio_test::member(s.host().Next().value_or(""), "method"), R"("wirl/state.get")");
    c.end(s.host());
    auto w = waited.get_future();
    ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(w.get(), std::string("the runtime cannot be asked wirl/state.get: ") + c.why);
    // The call cut off by the end answers nothing.
    if (std::string_view(c.name) != "failed output") {
      EXPECT_EQ(s.host().Next(200ms), std::nullopt);
      continue;
    }
    s.host().Send(R"({"id":2,"method":"tools/call","params":{"name":"later"}})");
    auto l = later.get_future();
    ASSERT_EQ(l.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(l.get(), std::string("the runtime cannot be asked wirl/state.get: ") + c.why);
  }
}

}  // namespace
