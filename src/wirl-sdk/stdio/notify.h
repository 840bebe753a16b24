// The platform's own notifications to a bundle ("wirl/event", "wirl/state", "wirl/provision",
// "wirl/work", "wirl/proof"): the records they carry, the handlers that a bundle registers on a
// session through a context of it, and the topic matcher of event listeners. The serve loop
// answers each notification with one reply; a handler runs in a task of its own, outside every
// lock, with a context of its session (no caller), so it may itself send requests to the host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "json/record.h"
#include "wirl-sdk/stdio/stdio.h"

namespace wirl::stdio {

// An event on a topic.
struct Envelope {
  std::string Key;  // the topic
  std::string Node;
  json::Raw Body;
  std::map<std::string, std::string> Headers;  // left out when empty

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// A change of a watched kept-state key.
struct StateChange {
  std::string State;  // the bucket
  std::string Key;
  std::string Op;
  json::Raw Value;  // left out when empty
  uint64_t Revision = 0;
  bool Current = false;

  friend bool operator==(const StateChange&, const StateChange&) = default;
};

// A provisioned change.
struct ProvisionChange {
  std::string Kind;
  std::string Key;
  json::Raw Value;      // left out when empty
  std::string Refused;  // left out when empty

  friend bool operator==(const ProvisionChange&, const ProvisionChange&) = default;
};

// A work item for a worker.
struct Work {
  std::string Worker;  // left out when empty
  std::string Subject;
  json::Raw Body;
  std::map<std::string, std::string> Headers;  // left out when empty

  friend bool operator==(const Work&, const Work&) = default;
};

// The field tables of the four records: each drives the record's reading and its writing
// (json/record.h), members in the order written.
constexpr auto FieldsOf(json::Of<Envelope>) {
  return json::Fields(json::Always("key", &Envelope::Key), json::Always("node", &Envelope::Node),
                      json::Always("body", &Envelope::Body), json::UnlessEmpty("headers", &Envelope::Headers));
}
constexpr auto FieldsOf(json::Of<StateChange>) {
  return json::Fields(json::Always("state", &StateChange::State), json::Always("key", &StateChange::Key),
                      json::Always("op", &StateChange::Op), json::UnlessEmpty("value", &StateChange::Value),
                      json::Always("revision", &StateChange::Revision), json::Always("current", &StateChange::Current));
}
constexpr auto FieldsOf(json::Of<ProvisionChange>) {
  return json::Fields(json::Always("kind", &ProvisionChange::Kind), json::Always("key", &ProvisionChange::Key),
                      json::UnlessEmpty("value", &ProvisionChange::Value),
                      json::UnlessEmpty("refused", &ProvisionChange::Refused));
}
constexpr auto FieldsOf(json::Of<Work>) {
  return json::Fields(json::UnlessEmpty("worker", &Work::Worker), json::Always("subject", &Work::Subject),
                      json::Always("body", &Work::Body), json::UnlessEmpty("headers", &Work::Headers));
}

base::Status Read(json::Value v, Envelope& out);
base::Status Read(json::Value v, StateChange& out);
base::Status Read(json::Value v, ProvisionChange& out);
base::Status Read(json::Value v, Work& out);
void Write(json::Writer& w, const Envelope& e);
void Write(json::Writer& w, const StateChange& c);
void Write(json::Writer& w, const ProvisionChange& c);
void Write(json::Writer& w, const Work& work);

// Each handler is given the context of its notification: its session, and no caller.
using EventHandler = std::function<base::Status(const Call&, const Envelope&)>;
using StateHandler = std::function<base::Status(const Call&, const StateChange&)>;
using ProvisionHandler = std::function<base::Status(const Call&, const ProvisionChange&)>;
using WorkHandler = std::function<base::Status(const Call&, const Work&)>;
// Answers for a subject: the value written as the reply's result, or the failure.
using ProofHandler =
    std::function<base::Result<json::Raw>(const Call&, const std::string& subject, const json::Raw& body)>;

// Registrations on the session of `on` (a call's or a notification's context, or the one
// Options::Started is given); each fails, registering nothing, for a context without a session.
// Listeners are called in the order of registration; a later Watch, Provision, Take or Prove of
// the same name or pattern replaces the earlier handler.
base::Status OnEvent(const Call& on, std::string pattern, EventHandler handle);
base::Status Watch(const Call& on, std::string name, StateHandler handle);
base::Status Provision(const Call& on, std::string name, ProvisionHandler handle);
base::Status Take(const Call& on, std::string worker, WorkHandler handle);
base::Status Prove(const Call& on, std::string pattern, ProofHandler handle);

// True when the dot-separated topic key matches the pattern: "*" one token, "#" or "**" zero or
// more tokens, any other token itself.
bool TopicMatches(std::string_view pattern, std::string_view key);

}  // namespace wirl::stdio
