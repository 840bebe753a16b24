/*
 * Keeps what a bundle registered in tables behind one mutex and answers lookups with copies of the
 * handlers. A caller can therefore run a handler after the lock is gone, even if a later
 * registration replaces it meanwhile. Where nothing fits, the lookup yields an empty handler or
 * list, which the caller must test for before calling.
 */
#include "wirl-sdk/stdio/handlers.h"

#include <utility>

#include "wirl-sdk/stdio/match.h"

namespace wirl::stdio::detail {

void Handlers::listen(std::string pattern, EventHandler handle) {
  std::lock_guard lock(mu_);
  // Appends without looking for duplicates, so a pattern registered twice yields two handlers for
  // one key.
  listeners_.push_back(Listener{std::move(pattern), std::move(handle)});
}

void Handlers::watch(std::string name, StateHandler handle) {
  std::lock_guard lock(mu_);
  watches_[std::move(name)] = std::move(handle);
}

void Handlers::provision(std::string name, ProvisionHandler handle) {
  std::lock_guard lock(mu_);
  provisioned_[std::move(name)] = std::move(handle);
}

void Handlers::take(std::string worker, WorkHandler handle) {
  std::lock_guard lock(mu_);
  takers_[std::move(worker)] = std::move(handle);
}

void Handlers::prove(std::string pattern, ProofHandler handle) {
  std::lock_guard lock(mu_);
  provers_[std::move(pattern)] = std::move(handle);
}

std::vector<EventHandler> Handlers::listenersOf(std::string_view key) {
  std::vector<EventHandler> matching;
  std::lock_guard lock(mu_);
  for (const Listener& l : listeners_) {
    if (TopicMatches(l.pattern, key)) matching.push_back(l.handle);
  }
  return matching;
}

StateHandler Handlers::watcher(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(name);
  return it == watches_.end() ? StateHandler{} : it->second;
}

ProvisionHandler Handlers::provisioner(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = provisioned_.find(name);
  return it == provisioned_.end() ? ProvisionHandler{} : it->second;
}

WorkHandler Handlers::taker(const std::string& worker) {
  std::lock_guard lock(mu_);
  if (auto it = takers_.find(worker); it != takers_.end()) return it->second;
  // With only "a" registered, a lookup of "b" gets the handler of "a"; once "c" is registered too,
  // "b" gets an empty one.
  if (takers_.size() == 1) return takers_.begin()->second;
  return {};
}

ProofHandler Handlers::prover(std::string_view subject) {
  ProofHandler found;
  std::lock_guard lock(mu_);
  for (const auto& [pattern, handle] : provers_) {
    // No break here: the map iterates in ascending order, so a later match must overwrite an
    // earlier one.
    if (subjectMatches(pattern, subject)) found = handle;
  }
  return found;
}

}  // namespace wirl::stdio::detail
