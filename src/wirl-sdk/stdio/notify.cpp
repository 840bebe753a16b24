// The dispatch of the platform notifications to the handler tables of the link, the
// registrations that fill those tables, and the topic matcher of event listeners.
#include "wirl-sdk/stdio/notify.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "wirl-sdk/stdio/codes.h"

#include "wirl-sdk/stdio/dispatch.h"
#include "wirl-sdk/stdio/match.h"
#include "wirl-sdk/stdio/state.h"

namespace wirl::stdio {

base::Status Read(json::Value v, Envelope& out) { return json::ReadRecord(v, out); }
base::Status Read(json::Value v, StateChange& out) { return json::ReadRecord(v, out); }
base::Status Read(json::Value v, ProvisionChange& out) { return json::ReadRecord(v, out); }
base::Status Read(json::Value v, Work& out) { return json::ReadRecord(v, out); }
void Write(json::Writer& w, const Envelope& e) { json::WriteRecord(w, e); }
void Write(json::Writer& w, const StateChange& c) { json::WriteRecord(w, c); }
void Write(json::Writer& w, const ProvisionChange& c) { json::WriteRecord(w, c); }
void Write(json::Writer& w, const Work& work) { json::WriteRecord(w, work); }

namespace {

using Tokens = std::vector<std::string_view>;

// Whether pattern[i:] matches key[j:], for every i and j at once, from the ends backwards: one
// pass over a table instead of a recursion that is exponential in the number of "**".
bool matchAll(const Tokens& pattern, const Tokens& key) {
  // Row i of the table says which rests of the key pattern[i:] matches; only two rows are kept,
  // next for i + 1 and cur for i. For "a.**" against "a.b.c", next starts as 0,0,0,1, becomes
  // 1,1,1,1 after "**" and 1,0,0,0 after "a", so next[0] reports a match.
  const size_t n = key.size();
  std::vector<unsigned char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;  // an empty pattern matches only an empty rest of the key
  // Testing before the decrement lets the unsigned index reach 0 without wrapping below it.
  for (size_t i = pattern.size(); i-- > 0;) {
    bool many = pattern[i] == "#" || pattern[i] == "**";
    // With the key used up, only a multi-token wildcard can still match, which is why "a.**" also
    // matches "a". This cell must be set on every pass, since after the swap cur holds values of
    // an older row.
    cur[n] = (many && next[n] != 0) ? 1 : 0;
    for (size_t j = n; j-- > 0;) {
      if (many) {
        // The wildcard either takes no token (next[j]) or takes key[j] and stays in force (cur[j +
        // 1]). The second case needs j to run downwards, so that cur[j + 1] is already computed.
        cur[j] = (next[j] != 0 || cur[j + 1] != 0) ? 1 : 0;
      } else {
        // Any other token uses up exactly one key token, and the rest of the pattern must match
        // from j + 1.
        cur[j] = ((pattern[i] == "*" || pattern[i] == key[j]) && next[j + 1] != 0) ? 1 : 0;
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace

// Wildcards count only as whole tokens: "a.*" matches "a.b" but neither "a" nor "a.b.c", and "a*"
// is plain text. An empty key is one empty token, so "*" matches it.
bool TopicMatches(std::string_view pattern, std::string_view key) {
  return matchAll(detail::splitDots(pattern), detail::splitDots(key));
}

// ---- Registration ----

namespace {

// Registers on the handler tables of the session of `on`; fails, registering nothing, without one.
base::Status onLink(const Call& on, const std::function<void(detail::Handlers&)>& add) {
  if (!on.session()) return base::Fail(detail::noLink());
  add(on.session()->handlers());
  return {};
}

}  // namespace

base::Status OnEvent(const Call& on, std::string pattern, EventHandler handle) {
  return onLink(on, [&](detail::Handlers& h) { h.listen(std::move(pattern), std::move(handle)); });
}

base::Status Watch(const Call& on, std::string name, StateHandler handle) {
  return onLink(on, [&](detail::Handlers& h) { h.watch(std::move(name), std::move(handle)); });
}

base::Status Provision(const Call& on, std::string name, ProvisionHandler handle) {
  return onLink(on, [&](detail::Handlers& h) { h.provision(std::move(name), std::move(handle)); });
}

base::Status Take(const Call& on, std::string worker, WorkHandler handle) {
  return onLink(on, [&](detail::Handlers& h) { h.take(std::move(worker), std::move(handle)); });
}

base::Status Prove(const Call& on, std::string pattern, ProofHandler handle) {
  return onLink(on, [&](detail::Handlers& h) { h.prove(std::move(pattern), std::move(handle)); });
}

// ---- Dispatch ----

namespace detail {
namespace {

using Link = std::shared_ptr<Session>;

// Success is reported as an empty object, and a handler's failure as kFailed with its error text.
void answer(const Link& link, const json::Raw& id, const base::Status& st) {
  link->say(st ? ResultLine(id, "{}") : ErrorLine(id, codes::kFailed, st.error().text()));
}

// Runs `task` in a task of its own; when none can be started the host still gets one reply.
void spawn(const Link& link, const json::Raw& id, std::string_view method, std::function<void()> task) {
  // The task has to send the reply itself; this branch replies only when the task never ran, so
  // the host does not get two.
  if (!startTask(std::move(task))) {
    link->say(ErrorLine(id, codes::kFailed, "no task could be started for " + std::string(method)));
  }
}

}  // namespace

void dispatchEvent(const Link& link, const json::Raw& id, std::optional<json::Value> params) {
  std::optional<Envelope> envelope;
  bool read = params && json::ReadObject(*params, {json::F("envelope", envelope)}).has_value();
  if (!read || !envelope || envelope->Key.empty()) {
    link->say(ErrorLine(id, codes::kBadParams, "wirl/event carries no envelope"));
    return;
  }
  std::vector<EventHandler> matching = link->handlers().listenersOf(envelope->Key);
  spawn(link, id, "wirl/event", [link, id, envelope = std::move(*envelope), matching] {
    const Call context(link, "");
    for (const EventHandler& handle : matching) {
      if (auto st = handle(context, envelope); !st) {
        answer(link, id, st);
        return;
      }
    }
    answer(link, id, {});
  });
}

namespace {

// "wirl/state" and "wirl/provision": a watch name and a change, each on its own table.
template <class Change, class Handler>
void dispatchWatch(const Link& link, const json::Raw& id, std::optional<json::Value> params,
                   Handler (Handlers::*lookup)(const std::string&), std::string_view method) {
  std::string watch;
  std::optional<Change> change;
  if (params) {
    (void)json::ReadObject(*params, {json::F("watch", watch)});
    (void)json::ReadObject(*params, {json::F("change", change)});
  }
  Handler handle = (link->handlers().*lookup)(watch);
  if (!handle || !change) {
    link->say(ErrorLine(id, codes::kBadParams, std::string(method) + " names no watch of this bundle"));
    return;
  }
  spawn(link, id, method,
        [link, id, handle, change = std::move(*change)] { answer(link, id, handle(Call(link, ""), change)); });
}

}  // namespace

void dispatchState(const Link& link, const json::Raw& id, std::optional<json::Value> params) {
  dispatchWatch<StateChange>(link, id, params, &Handlers::watcher, "wirl/state");
}

void dispatchProvision(const Link& link, const json::Raw& id, std::optional<json::Value> params) {
  dispatchWatch<ProvisionChange>(link, id, params, &Handlers::provisioner, "wirl/provision");
}

void dispatchWork(const Link& link, const json::Raw& id, std::optional<json::Value> params) {
  std::optional<Work> work;
  bool read = params && json::ReadObject(*params, {json::F("work", work)}).has_value();
  if (!read || !work) {
    link->say(ErrorLine(id, codes::kBadParams, "wirl/work carries no work"));
    return;
  }
  WorkHandler taker = link->handlers().taker(work->Worker);
  spawn(link, id, "wirl/work", [link, id, taker, work = std::move(*work)] {
    if (!taker) {
      link->say(ErrorLine(id, codes::kFailed, base::Sprintf("nothing here takes %s", {work.Subject})));
      return;
    }
    answer(link, id, taker(Call(link, ""), work));
  });
}

void dispatchProof(const Link& link, const json::Raw& id, std::optional<json::Value> params) {
  std::string subject;
  json::Raw body;
  if (params) {
    (void)json::ReadObject(*params, {json::F("subject", subject)});
    (void)json::ReadObject(*params, {json::F("body", body)});
  }
  ProofHandler prover = link->handlers().prover(subject);
  spawn(link, id, "wirl/proof", [link, id, prover, subject = std::move(subject), body = std::move(body)] {
    if (!prover) {
      link->say(ErrorLine(id, codes::kFailed, base::Sprintf("nothing here answers %s", {subject})));
      return;
    }
    auto value = prover(Call(link, ""), subject, body);
    // The value goes through the reader, so that whatever a prover hands back is written as one
    // compact JSON value and cannot break the line.
    if (value && !value->empty()) value = json::Compact(value->bytes);
    if (!value) {
      link->say(ErrorLine(id, codes::kFailed, value.error().text()));
      return;
    }
    link->say(ResultLine(id, value->empty() ? std::string_view("null") : value->bytes));
  });
}

}  // namespace detail
}  // namespace wirl::stdio
