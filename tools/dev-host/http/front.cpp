#include "http/front.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "common/say.h"
#include "link/program.h"
#include "link/relay.h"
#include "page/report.h"
#include "wirl-sdk/stdio/rpc.h"

namespace devhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr long long kInvalidRequest = -32600;
// Threads that serve connections beyond the sessions: each connection keeps one while it is open,
// so that a slow client holds up only its own, and every session's client finds one.
constexpr size_t kSpareThreads = 64;

// One MCP session: its program, and the requests of its client that wait for an answer, by id
// in its written form.
struct Session {
  std::string id;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::optional<std::string>> waiting;
  bool ended = false;
  int busy = 0;  // requests being served; a busy session is never idle
  Clock::time_point used = Clock::now();
  // Last, so that it ends, and its reading thread with it, before what that thread touches.
  std::unique_ptr<ProgramLink> program;

  void take(ProgramLine& line) {
    std::string reply = line.replyID();
    if (reply.empty()) return;  // the program sends nothing unasked that a client could take here
    std::lock_guard<std::mutex> g(mu);
    auto it = waiting.find(reply);
    if (it == waiting.end() || it->second) return;
    std::string_view text = line.text;
    if (text.ends_with('\n')) text.remove_suffix(1);
    it->second = std::string(text);
    cv.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> g(mu);
    ended = true;
    cv.notify_all();
  }
};

// A random session id: 128 bits as 32 hexadecimal digits.
std::string newSessionID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// The token compared in constant time, whatever its length: their digests are.
bool sameToken(std::string_view given, std::string_view token) {
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

std::string errorBody(const json::Raw& id, long long code, std::string_view message) {
  return wirl::stdio::ErrorLine(id, code, message);
}

void refuse(httplib::Response& res, int status, long long code, std::string_view message) {
  res.status = status;
  res.set_content(errorBody(json::Raw{}, code, message), "application/json");
}

class Front {
 public:
  Front(Answerer& answerer, const std::vector<std::string>& program, const HttpOptions& o, std::string state)
      : answerer_(answerer), program_(program), o_(o), state_(std::move(state)) {}

  // The names a request's Host may give: this server's, as a browser on this machine names it.
  void allowHosts(int port) {
    std::string p = ":" + std::to_string(port);
    hosts_ = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
    std::string a = o_.address.find(':') != std::string::npos ? "[" + o_.address + "]" : o_.address;
    hosts_.push_back(a + p);
    // Bound to every address, the server has no one name; the token, which it must have, is
    // what a rebound name cannot give.
    anyHost_ = o_.address == "0.0.0.0" || o_.address == "::";
  }

  // Refuses what no route may serve; true when it did.
  bool refused(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    bool hostOK = anyHost_ && !host.empty();
    for (const auto& h : hosts_) hostOK = hostOK || host == h;
    if (!hostOK) {
      refuse(res, 403, kInvalidRequest, "the Host header does not name this server");
      return true;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      refuse(res, 403, kInvalidRequest, "requests from another origin are refused");
      return true;
    }
    if (!o_.token.empty()) {
      std::string auth = req.get_header_value("Authorization");
      if (!auth.starts_with("Bearer ") || !sameToken(std::string_view(auth).substr(7), o_.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(res, 401, kInvalidRequest, "this server needs its bearer token");
        return true;
      }
    }
    return false;
  }

  // One message of a POST: what is sent to the program, and its answer.
  struct Item {
    std::optional<std::string> reply;  // settled here, or the program's once it came
    std::string id;                    // a request's id in its written form; empty for the rest
    std::string line;                  // what goes to the program; empty for nothing
  };

  void post(const httplib::Request& req, httplib::Response& res) {
    auto doc = json::ParseBorrowed(req.body);
    if (!doc) {
      std::string why = doc.error().text();
      if (std::string_view(why).starts_with("json: ")) why.erase(0, 6);
      refuse(res, 400, -32700, "the body is not JSON: " + why);
      return;
    }
    json::Value root = doc->root();
    bool batch = root.isArray();
    bool initialize = false;
    std::vector<Item> items = read(root, initialize);
    if (items.empty()) return refuse(res, 400, kInvalidRequest, "the batch is empty");

    std::shared_ptr<Session> s;
    if (initialize) {
      if (items.size() != 1) return refuse(res, 400, kInvalidRequest, "initialize goes alone, not in a batch");
      auto started = start();
      if (!started) return refuse(res, 503, -32603, started.error().text());
      s = std::move(*started);
      res.set_header(kSessionHeader, s->id);
    } else {
      if (!req.has_header(kSessionHeader)) {
        return refuse(res, 400, kInvalidRequest, "no Mcp-Session-Id: initialize first");
      }
      s = find(req.get_header_value(kSessionHeader));
      if (!s) return refuse(res, 404, kInvalidRequest, "no such session: it ended, or never began");
    }
    bool asked = ask(*s, items);
    release(*s);
    if (!asked) {
      res.status = 202;
      return;
    }
    std::string body;
    for (const Item& it : items) {
      if (!it.reply) continue;
      body += body.empty() ? "" : ",";
      body += *it.reply;
    }
    if (batch) body = "[" + body + "]";
    res.set_content(body, "application/json");
  }

  // The messages of a body, each read by the program's own rules; what the program would drop
  // is answered here, since nothing else would answer it. A response goes nowhere: the program
  // asks the client nothing over HTTP.
  static std::vector<Item> read(json::Value root, bool& initialize) {
    std::vector<json::Value> values;
    if (root.isArray()) {
      for (json::Value v : root.elements()) values.push_back(v);
    } else {
      values.push_back(root);
    }
    std::vector<Item> items(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      wirl::stdio::Message m;
      if (!wirl::stdio::ReadMessage(values[i], m)) {
        items[i].reply = errorBody(json::Raw{}, kInvalidRequest, "not a JSON-RPC message");
        continue;
      }
      if (m.method.empty()) continue;
      if (m.method == "initialize") initialize = true;
      items[i].line = values[i].raw().bytes + "\n";
      if (m.id && !m.method.starts_with("notifications/")) items[i].id = m.id->raw().bytes;
    }
    return items;
  }

  // Sends the items to the session's program and waits for the answers to its requests; false
  // when none was a request.
  bool ask(Session& s, std::vector<Item>& items) const {
    bool asked = false;
    {
      std::lock_guard<std::mutex> g(s.mu);
      for (Item& it : items) {
        if (it.id.empty()) continue;
        asked = true;
        // Two answers of one id could not be told apart.
        if (!s.waiting.emplace(it.id, std::nullopt).second) {
          it.reply = errorBody(json::Raw{}, kInvalidRequest, "the id " + it.id + " awaits an answer already");
          it.id.clear();
        }
      }
    }
    for (const Item& it : items) {
      if (!it.line.empty() && !it.reply) s.program->send(it.line, it.id);
    }
    if (!asked) return false;
    std::unique_lock<std::mutex> g(s.mu);
    auto answered = [&] {
      for (const Item& it : items) {
        if (!it.id.empty() && !s.waiting[it.id]) return false;
      }
      return true;
    };
    s.cv.wait_until(g, Clock::now() + std::chrono::seconds(o_.answerSeconds), [&] { return s.ended || answered(); });
    for (Item& it : items) {
      if (it.id.empty()) continue;
      auto& got = s.waiting[it.id];
      std::string why = s.ended ? std::string("the program ended before it answered")
                                : base::Sprintf("the program did not answer within %ds", {o_.answerSeconds});
      it.reply = got ? std::move(*got) : errorBody(json::Raw{it.id}, -32603, why);
      s.waiting.erase(it.id);
    }
    return true;
  }

  void remove(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header(kSessionHeader)) return refuse(res, 400, kInvalidRequest, "no Mcp-Session-Id");
    std::shared_ptr<Session> s;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = sessions_.find(req.get_header_value(kSessionHeader));
      if (it != sessions_.end()) {
        s = std::move(it->second);
        sessions_.erase(it);
      }
    }
    if (!s) return refuse(res, 404, kInvalidRequest, "no such session: it ended, or never began");
    endSession(*s);
    res.status = 200;
  }

  void page(httplib::Response& res) {
    MadePage made = MakePage(answerer_, program_, state_, {});
    // The page's own policy, as its meta element gives it, said again where a browser cannot
    // miss it.
    constexpr std::string_view kMeta = "http-equiv=\"Content-Security-Policy\" content=\"";
    if (size_t at = made.html.find(kMeta); at != std::string::npos) {
      size_t from = at + kMeta.size();
      size_t to = made.html.find('"', from);
      if (to != std::string::npos) res.set_header("Content-Security-Policy", made.html.substr(from, to - from));
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(made.html, "text/html; charset=utf-8");
  }

  // Ends sessions idle for longer than the bound, until stopped.
  void sweep() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stopping_) {
      stopCV_.wait_for(g, std::chrono::milliseconds(250));
      std::vector<std::shared_ptr<Session>> idle;
      auto now = Clock::now();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        bool gone;
        {
          std::lock_guard<std::mutex> sg(it->second->mu);
          gone = it->second->ended ||
                 (it->second->busy == 0 && now - it->second->used > std::chrono::seconds(o_.idleSeconds));
        }
        if (gone) {
          idle.push_back(std::move(it->second));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      g.unlock();
      for (auto& s : idle) endSession(*s);
      idle.clear();  // the programs awaited here, not under the table's lock
      g.lock();
    }
  }

  void stop() {
    std::map<std::string, std::shared_ptr<Session>> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      all.swap(sessions_);
    }
    stopCV_.notify_all();
    for (auto& [id, s] : all) endSession(*s);
  }

 private:
  base::Result<std::shared_ptr<Session>> start() {
    auto s = std::make_shared<Session>();
    s->id = newSessionID();
    if (s->id.empty()) return base::Fail("no random session id could be drawn");
    {
      std::lock_guard<std::mutex> g(mu_);
      if (sessions_.size() >= o_.mostSessions) {
        return base::Fail(base::Sprintf("%d sessions are open, the most this server keeps: end one first",
                                        {static_cast<unsigned long>(o_.mostSessions)}));
      }
      // Held until the program runs, so that the bound holds however many begin at once.
      sessions_[s->id] = s;
      s->busy = 1;
    }
    Session* raw = s.get();
    auto launched = ProgramLink::Start(
        answerer_, program_, [raw](ProgramLine& line) { raw->take(line); }, [raw] { raw->end(); });
    if (!launched) {
      std::lock_guard<std::mutex> g(mu_);
      sessions_.erase(s->id);
      return base::Fail(launched.error());
    }
    std::lock_guard<std::mutex> g(s->mu);
    s->program = std::move(*launched);
    return s;
  }

  // The session of that id, counted busy until release.
  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    std::lock_guard<std::mutex> sg(it->second->mu);
    if (it->second->ended || !it->second->program) return nullptr;
    ++it->second->busy;
    return it->second;
  }

  static void release(Session& s) {
    std::lock_guard<std::mutex> g(s.mu);
    --s.busy;
    s.used = Clock::now();
  }

  // Ends a session taken out of the table: its waiters are woken and its program's input is
  // closed, so that the program ends. The program is awaited (and killed when it does not end in
  // time) when the last holder lets the session go: here, unless a request of it is still being
  // answered, whose thread then does it.
  static void endSession(Session& s) {
    ProgramLink* program;
    {
      std::lock_guard<std::mutex> g(s.mu);
      s.ended = true;
      s.cv.notify_all();
      program = s.program.get();
    }
    // Outside the lock: a write blocked on the program's full input must not keep the reading
    // thread, which takes the lock for each answer, from draining the program.
    if (program != nullptr) program->closeInput();
  }

  Answerer& answerer_;
  const std::vector<std::string>& program_;
  HttpOptions o_;
  std::string state_;
  std::vector<std::string> hosts_;
  bool anyHost_ = false;
  std::mutex mu_;
  std::condition_variable stopCV_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

bool IsLoopback(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

base::Status ParseListen(std::string_view text, HttpOptions& into) {
  std::string address = "127.0.0.1";
  std::string_view port = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    in_addr v4{};
    in6_addr v6{};
    if (address != "localhost" && inet_pton(AF_INET, address.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
      return base::Fail(base::Sprintf("--http takes [ADDR:]PORT with ADDR an IP address, not %q", {std::string(text)}));
    }
  }
  int n = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(base::Sprintf("--http takes [ADDR:]PORT, not %q", {std::string(text)}));
  }
  for (char c : port) n = n * 10 + (c - '0');
  if (n > 65535) return base::Fail(base::Sprintf("--http: the port %d is beyond 65535", {n}));
  into.address = address;
  into.port = n;
  return {};
}

int ServeHttp(Answerer& answerer, const std::vector<std::string>& program, const HttpOptions& options,
              const std::string& state, const std::function<void(const std::string&)>& listening) {
  if (!IsLoopback(options.address) && options.token.empty()) {
    Complain(base::Sprintf("%q reaches beyond this machine: set a token (WIRL_DEV_HOST_TOKEN or --token-file FILE) "
                           "that every request must then carry, or serve on 127.0.0.1",
                           {options.address}));
    return 2;
  }
  // The signals that end serving are taken by one thread, which every other inherits blocked.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  Front front(answerer, program, options, state);
  httplib::Server server;
  server.new_task_queue = [n = options.mostSessions + kSpareThreads] { return new httplib::ThreadPool(n); };
  server.set_payload_max_length(options.mostBody);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(100000);
  // Replies are small and written at once: waiting to fill a segment would cost a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    return front.refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) { front.post(req, res); });
  server.Delete("/mcp", [&](const httplib::Request& req, httplib::Response& res) { front.remove(req, res); });
  server.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
    // The program sends nothing unasked: there is no stream to open.
    res.set_header("Allow", "POST, DELETE");
    refuse(res, 405, kInvalidRequest, "this server sends nothing unasked: POST messages to /mcp");
  });
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) { front.page(res); });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.address);
  } else if (!server.bind_to_port(options.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    Complain(base::Sprintf("cannot serve on %s port %d: the address is in use or not this machine's",
                           {options.address, options.port}));
    return 2;
  }
  front.allowHosts(port);
  std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
  if (listening) listening(base::Sprintf("http://%s:%d", {host, port}));

  std::thread sweeper([&] { front.sweep(); });
  std::atomic<bool> done = false;
  std::thread signals([&] {
    // Waited for in slices, so that a server that stops on its own lets this thread go too.
    timespec slice{0, 200000000L};
    while (!done && sigtimedwait(&ending, nullptr, &slice) < 0) {
    }
    server.stop();
  });
  server.listen_after_bind();
  done = true;
  signals.join();
  front.stop();
  sweeper.join();
  return 0;
}

}  // namespace devhost
