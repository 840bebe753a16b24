// The local host over HTTP, driven by raw requests: every refusal, a batch, sessions side by
// side each with a program of its own that is gone once its session ends, the page at /.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "http/front.h"
#include "support/process.h"

#if defined(__SANITIZE_THREAD__)
// The client here is Debian's build of the HTTP library, which the thread sanitizer does not see
// into: what it does, in its own frames and in the library code it has us instantiate, is left
// alone. The host, the code under test, keeps only the narrower suppression (main.cpp).
extern "C" const char* __tsan_default_suppressions();   // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}
#endif

namespace devhost::testing {
namespace {

using testsupport::Process;

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"0"}}})";

std::string callBody(int id, std::string_view tool, std::string_view args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}";
}

// A host serving HTTP on a free port of loopback, and its address once it says it.
struct Server {
  explicit Server(std::vector<std::string> extra = {}, std::vector<std::string> env = {})
      : host(args(std::move(extra)), std::move(env)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch m;
    static const std::regex kServing("serving MCP at http://127\\.0\\.0\\.1:([0-9]+)/mcp");
    while (std::chrono::steady_clock::now() < deadline) {
      said += host.stderrText();
      if (std::regex_search(said, m, kServing)) {
        port = std::stoi(m[1]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {WIRL_DEVHOST_BIN, "--memory", "--seed", WIRL_SAMPLE_STATE};
    a.insert(a.end(), extra.begin(), extra.end());
    if (std::find(a.begin(), a.end(), "--http") == a.end()) {
      a.insert(a.end(), {"serve", "--http", "0"});
    }
    return a;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // Ends the host as a person would, and says how it ended.
  std::optional<int> stop() {
    ::kill(host.child().pid(), SIGTERM);
    return host.wait();
  }
  Process host;
  std::string said;
  int port = 0;
};

// The status of a request, or -1 when none came (the host is gone).
int statusOf(const httplib::Result& r) { return r ? r->status : -1; }

std::string initialize(httplib::Client& c, const httplib::Headers& h = {}) {
  auto r = c.Post("/mcp", h, kInit, "application/json");
  if (!r || r->status != 200) return {};
  return r->get_header_value("Mcp-Session-Id");
}

// The programs a host runs: its children.
std::vector<int> children(int pid) {
  std::vector<int> kids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (int k; in >> k;) kids.push_back(k);
  }
  return kids;
}

TEST(DevHostHttp, every_refusal_has_its_status) {
  Server s;
  ASSERT_GT(s.port, 0) << s.said;
  auto c = s.client();
  std::string sid = initialize(c);
  ASSERT_EQ(sid.size(), 32u);
  ASSERT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{32}")));
  std::string here = "127.0.0.1:" + std::to_string(s.port);
  std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string code;  // the JSON-RPC code the body carries, when it carries one
  };
  const Case cases[] = {
      {"foreign origin", {{"Origin", "http://example.com"}, {"Mcp-Session-Id", sid}}, list, 403, "-32600"},
      {"origin of another port", {{"Origin", "http://127.0.0.1:1"}, {"Mcp-Session-Id", sid}}, list, 403, "-32600"},
      {"own origin", {{"Origin", "http://" + here}, {"Mcp-Session-Id", sid}}, list, 200, ""},
      {"rebound host",
       {{"Host", "attacker.example:" + std::to_string(s.port)}, {"Mcp-Session-Id", sid}},
       list,
       403,
       "-32600"},
      {"localhost by name", {{"Host", "localhost:" + std::to_string(s.port)}, {"Mcp-Session-Id", sid}}, list, 200, ""},
      {"no session", {}, list, 400, "-32600"},
      {"unknown session", {{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"}}, list, 404, "-32600"},
      {"not JSON", {{"Mcp-Session-Id", sid}}, "{\"jsonrpc\":", 400, "-32700"},
      {"empty batch", {{"Mcp-Session-Id", sid}}, "[]", 400, "-32600"},
      {"initialize in a batch", {}, std::string("[") + kInit + "," + list + "]", 400, "-32600"},
      {"a notification",
       {{"Mcp-Session-Id", sid}},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202,
       ""},
      {"a response", {{"Mcp-Session-Id", sid}}, R"({"jsonrpc":"2.0","id":"x","result":{}})", 202, ""},
  };
  for (const Case& k : cases) {
    auto r = c.Post("/mcp", k.headers, k.body, "application/json");
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    if (!k.code.empty()) {
      EXPECT_NE(r->body.find("\"code\":" + k.code), std::string::npos) << k.name << ": " << r->body;
      EXPECT_NE(r->body.find("\"id\":null"), std::string::npos) << k.name << ": " << r->body;
    }
    if (k.status == 200) {
      EXPECT_NE(r->body.find(R"("tools":[)"), std::string::npos) << k.name;
    }
  }
  // A body over the bound is refused before it is read whole.
  auto big = c.Post("/mcp", {{"Mcp-Session-Id", sid}}, std::string((size_t{16} << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // GET opens no stream; DELETE ends the session, after which it is unknown.
  auto get = c.Get("/mcp", {{"Mcp-Session-Id", sid}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST, DELETE");
  EXPECT_EQ(statusOf(c.Delete("/mcp")), 400);
  EXPECT_EQ(statusOf(c.Delete("/mcp", {{"Mcp-Session-Id", sid}})), 200);
  EXPECT_EQ(statusOf(c.Delete("/mcp", {{"Mcp-Session-Id", sid}})), 404);
  EXPECT_EQ(statusOf(c.Post("/mcp", {{"Mcp-Session-Id", sid}}, list, "application/json")), 404);
  EXPECT_EQ(s.stop(), 0);
}

// A batch gets one answer per request, in its order, each the program's own line; an invalid
// member and a repeated id are answered here.
TEST(DevHostHttp, a_batch_is_answered_in_its_order) {
  Server s;
  auto c = s.client();
  std::string sid = initialize(c);
  ASSERT_FALSE(sid.empty()) << s.said;
  std::string batch = "[" + callBody(5, "checker_kept", R"({"level":"unit"})") + "," +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)" + R"({"id":7,"method":7},)" +
                      callBody(6, "checker_try_read", R"({"id":"x"})") + "," + callBody(6, "checker_status") + "]";
  auto r = c.Post("/mcp", {{"Mcp-Session-Id", sid}}, batch, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  std::regex parts(R"(^\[\{"id":5,"jsonrpc":"2\.0","result":\{.*\}\},)"
                   R"(\{"error":\{"code":-32600,"message":"not a JSON-RPC message"\},"id":null,"jsonrpc":"2\.0"\},)"
                   R"(\{"id":6,"jsonrpc":"2\.0","result":\{"content":\[\{"text":"\\"x\\" is not a try's id.*\},)"
                   R"(\{"error":\{"code":-32600,"message":"the id 6 awaits an answer already"\},"id":null,)"
                   R"("jsonrpc":"2\.0"\}\]$)");
  EXPECT_TRUE(std::regex_match(r->body, parts)) << r->body;
  EXPECT_EQ(s.stop(), 0);
}

// Sessions side by side, each making calls at once: every answer right, and each session's
// program gone once it is deleted; one more session than the bound is refused.
TEST(DevHostHttp, sessions_side_by_side_each_with_its_program) {
  Server s({"serve", "--http", "0"});
  ASSERT_GT(s.port, 0) << s.said;
  constexpr int kSessions = 12, kCalls = 10;
  std::vector<std::string> ids(kSessions), failures(kSessions);
  std::vector<std::thread> threads;
  threads.reserve(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      auto c = s.client();
      ids[i] = initialize(c);
      for (int k = 0; k < kCalls; ++k) {
        auto r = c.Post("/mcp", {{"Mcp-Session-Id", ids[i]}},
                        callBody(k, "checker_pull", R"({"repository":"acme/api","number":17})"), "application/json");
        if (!r || r->status != 200 || !r->body.starts_with(R"({"id":)" + std::to_string(k) + ",") ||
            r->body.find("isError") != std::string::npos) {
          failures[i] = r ? r->body : "no answer: " + httplib::to_string(r.error());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(failures[i], "") << i;
  EXPECT_EQ(children(s.host.child().pid()).size(), static_cast<size_t>(kSessions));
  auto c = s.client();
  for (const auto& id : ids) EXPECT_EQ(statusOf(c.Delete("/mcp", {{"Mcp-Session-Id", id}})), 200);
  EXPECT_EQ(children(s.host.child().pid()).size(), 0u);
  EXPECT_EQ(s.stop(), 0);
}

TEST(DevHostHttp, an_idle_session_ends_with_its_program) {
  Server s({"--idle", "1", "serve", "--http", "0"});
  auto c = s.client();
  std::string sid = initialize(c);
  ASSERT_FALSE(sid.empty()) << s.said;
  EXPECT_EQ(children(s.host.child().pid()).size(), 1u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!children(s.host.child().pid()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(children(s.host.child().pid()).size(), 0u);
  EXPECT_EQ(statusOf(c.Post("/mcp", {{"Mcp-Session-Id", sid}}, callBody(2, "checker_status"), "application/json")),
            404);
  EXPECT_EQ(s.stop(), 0);
}

// An address beyond loopback needs a token; with one, a request without it, or with another,
// is refused, and the token never shows in what the host says.
TEST(DevHostHttp, a_token_guards_every_request) {
  auto refusedStart = testsupport::RunToEnd({WIRL_DEVHOST_BIN, "--memory", "serve", "--http", "0.0.0.0:0"},
                                            {"WIRL_DEV_HOST_TOKEN"});
  EXPECT_EQ(refusedStart.status, 2);
  EXPECT_NE(refusedStart.err.find("\"0.0.0.0\" reaches beyond this machine"), std::string::npos) << refusedStart.err;

  const std::string token = "s3cret-token-for-the-test";
  Server s({}, {"WIRL_DEV_HOST_TOKEN=" + token});
  ASSERT_GT(s.port, 0) << s.said;
  auto c = s.client();
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
        httplib::Headers{{"Authorization", "Bearer " + token + "x"}}, httplib::Headers{{"Authorization", token}}}) {
    auto r = c.Post("/mcp", h, kInit, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(statusOf(c.Get("/", h)), 401);
  }
  httplib::Headers with = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(initialize(c, with).size(), 32u);
  EXPECT_EQ(statusOf(c.Get("/", with)), 200);
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(s.said.find(token), std::string::npos);
  EXPECT_EQ((s.said + s.host.stderrText()).find(token), std::string::npos);
}

// The page at /: made afresh, under the policy its own meta element states.
TEST(DevHostHttp, the_page_is_served_under_its_policy) {
  Server s;
  auto c = s.client();
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  std::string policy = r->get_header_value("Content-Security-Policy");
  ASSERT_TRUE(policy.starts_with("default-src 'none'")) << policy;
  EXPECT_NE(r->body.find("http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\""), std::string::npos);
  EXPECT_EQ(statusOf(c.Get("/other")), 404);
  EXPECT_EQ(s.stop(), 0);
}

// A session deleted while one of its requests is being answered: the request still gets an
// answer (the program's, or that it ended first), and the program is gone after.
TEST(DevHostHttp, a_session_deleted_while_it_is_asked) {
  Server s({"--delay", "200", "serve", "--http", "0"});
  auto c = s.client();
  std::string sid = initialize(c);
  ASSERT_FALSE(sid.empty()) << s.said;
  std::optional<httplib::Response> asked;
  std::thread asking([&] {
    auto own = s.client();
    auto r = own.Post("/mcp", {{"Mcp-Session-Id", sid}}, callBody(2, "checker_verdicts"), "application/json");
    if (r) asked = *r;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(statusOf(c.Delete("/mcp", {{"Mcp-Session-Id", sid}})), 200);
  asking.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 200);
  EXPECT_TRUE(asked->body.starts_with(R"({"id":2,"jsonrpc":"2.0","result":)") ||
              asked->body == R"({"error":{"code":-32603,"message":"the program ended before it answered"},"id":2,)"
                             R"("jsonrpc":"2.0"})")
      << asked->body;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!children(s.host.child().pid()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(children(s.host.child().pid()).size(), 0u);
  EXPECT_EQ(s.stop(), 0);
}

// At most --sessions sessions are open at once: one more is refused (503) until one ends.
TEST(DevHostHttp, the_sessions_are_bounded) {
  Server s({"serve", "--http", "0", "--sessions", "2"});
  auto c = s.client();
  std::string a = initialize(c), b = initialize(c);
  ASSERT_FALSE(a.empty()) << s.said;
  ASSERT_FALSE(b.empty());
  auto refused = c.Post("/mcp", kInit, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("2 sessions are open, the most this server keeps"), std::string::npos) << refused->body;
  EXPECT_EQ(children(s.host.child().pid()).size(), 2u);
  EXPECT_EQ(statusOf(c.Delete("/mcp", {{"Mcp-Session-Id", a}})), 200);
  EXPECT_FALSE(initialize(c).empty());
  EXPECT_EQ(s.stop(), 0);
}

// A client that stops halfway through its request, in its headers or its body, holds its own
// connection only: the others are answered meanwhile.
TEST(DevHostHttp, a_stalled_client_holds_up_no_other) {
  Server s;
  ASSERT_GT(s.port, 0) << s.said;
  std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  std::vector<int> stalled;
  for (const std::string& part :
       {"POST /mcp HTTP/1.1\r\n" + host, "POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n{\"json"}) {
    for (int k = 0; k < 8; ++k) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(s.port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      stalled.push_back(fd);
    }
  }
  auto c = s.client();
  c.set_read_timeout(5, 0);  // well inside the time after which the stalled are cut off
  std::string sid = initialize(c);
  ASSERT_FALSE(sid.empty());
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(statusOf(c.Post("/mcp", {{"Mcp-Session-Id", sid}}, callBody(k, "checker_status"), "application/json")),
              200);
  }
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(s.stop(), 0);
}

// The options of serving over HTTP, refused with their reasons.
TEST(DevHostHttp, serving_options_are_checked) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"serve", "--http"}, "--http needs a value"},
      {{"serve", "--http", "99999"}, "the port 99999 is beyond 65535"},
      {{"serve", "--http", "example.com:80"}, "--http takes [ADDR:]PORT with ADDR an IP address"},
      {{"--http", "0", "tools"}, "--http and --token-file go with serving only"},
      {{"--token-file", "t"}, "--token-file goes with --http"},
      {{"serve", "--http", "0", "--sessions", "0"}, "--sessions takes at least 1"},
      {{"serve", "--http", "0", "--token-file", "/nonexistent/token"}, "the token file"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv = {WIRL_DEVHOST_BIN, "--memory"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    auto r = testsupport::RunToEnd(argv);
    EXPECT_EQ(r.status, 2) << k.says;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
}

TEST(DevHostHttp, listen_addresses) {
  struct Case {
    const char* text;
    const char* address;  // empty: refused
    int port;
    bool loopback;
  };
  for (const Case& k :
       {Case{"8080", "127.0.0.1", 8080, true}, Case{"127.0.0.2:9", "127.0.0.2", 9, true},
        Case{"[::1]:80", "::1", 80, true}, Case{"0.0.0.0:1", "0.0.0.0", 1, false},
        Case{"localhost:5", "localhost", 5, true}, Case{"10.1.2.3:5", "10.1.2.3", 5, false},
        Case{"65536", "", 0, false}, Case{"x:80", "", 0, false}, Case{"", "", 0, false}, Case{"80a", "", 0, false}}) {
    HttpOptions o;
    auto st = ParseListen(k.text, o);
    EXPECT_EQ(static_cast<bool>(st), *k.address != 0) << k.text;
    if (!st) continue;
    EXPECT_EQ(o.address, k.address) << k.text;
    EXPECT_EQ(o.port, k.port) << k.text;
    EXPECT_EQ(IsLoopback(o.address), k.loopback) << k.text;
  }
}

}  // namespace
}  // namespace devhost::testing
