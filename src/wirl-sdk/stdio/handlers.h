// The handler tables of the platform notifications on one link: what a bundle registered
// (notify.h), looked up by the dispatch of each notification. One lock guards the tables; it is
// held for one registration or one lookup, never while a handler runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wirl-sdk/stdio/notify.h"

namespace wirl::stdio::detail {

class Handlers {
 public:
  // Listeners are called in the order of registration; every other registration replaces the
  // handler of the same name or pattern.
  void listen(std::string pattern, EventHandler handle);
  void watch(std::string name, StateHandler handle);
  void provision(std::string name, ProvisionHandler handle);
  void take(std::string worker, WorkHandler handle);
  void prove(std::string pattern, ProofHandler handle);

  // The listeners whose pattern matches the topic key, in the order of registration.
  std::vector<EventHandler> listenersOf(std::string_view key);
  // The handler of a watch name; empty when none.
  StateHandler watcher(const std::string& name);
  ProvisionHandler provisioner(const std::string& name);
  // The taker of a worker; the only one when the worker names none that is registered.
  WorkHandler taker(const std::string& worker);
  // The prover of the last pattern in byte order that matches the subject.
  ProofHandler prover(std::string_view subject);

 private:
  struct Listener {
    std::string pattern;
    EventHandler handle;
  };
  std::mutex mu_;
  std::vector<Listener> listeners_;
  std::map<std::string, StateHandler> watches_;
  std::map<std::string, ProvisionHandler> provisioned_;
  std::map<std::string, WorkHandler> takers_;
  std::map<std::string, ProofHandler> provers_;
};

}  // namespace wirl::stdio::detail
