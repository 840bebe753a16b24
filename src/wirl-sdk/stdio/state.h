// The kept-state client: a handle to one bucket of the host, whose operations are requests
// over the session of the context it was made from, each waiting at most the session's request
// time-out (30 seconds) for the host's reply. A get may also be started and awaited later, so that one thread has
// several on the way at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/held.h"
#include "json/json.h"
#include "wirl-sdk/stdio/stdio.h"

namespace wirl::stdio {

// "the key was written by another writer first"; a host refusal with code -32010 counts as it.
extern const base::Error ErrChanged;

struct StateEntry {
  std::string Key;
  json::Held Value;  // where it stands in the reply, parsed once
  uint64_t Revision = 0;
};

namespace detail {
class Pending;
}

// A get on its way to the host, as StartGet hands it back: Wait gives what Get would have. Dropped
// without a Wait, the request is given up and its reply, should it come, is dropped.
class PendingGet {
 public:
  PendingGet(PendingGet&&) noexcept;
  PendingGet& operator=(PendingGet&&) noexcept;
  PendingGet(const PendingGet&) = delete;
  PendingGet& operator=(const PendingGet&) = delete;
  ~PendingGet();

  // Waits for the reply; called at most once.
  base::Result<std::optional<StateEntry>> Wait();

 private:
  friend class KeptState;
  explicit PendingGet(base::Result<std::unique_ptr<detail::Pending>> request);
  base::Result<std::unique_ptr<detail::Pending>> request_;
};

class KeptState {
 public:
  // Over the session of `call`; without one every operation fails as before a serve loop.
  KeptState(const Call& call, std::string name) : session_(call.session()), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The entry under key, or none when the bucket holds no such key.
  base::Result<std::optional<StateEntry>> Get(std::string_view key) const;
  // Sends the get of key and hands back what awaits its reply.
  PendingGet StartGet(std::string_view key) const;
  // The bucket's keys, in the host's order.
  base::Result<std::vector<std::string>> Keys() const;
  // Stores value (sent as the JSON value it holds) under a new key; the new revision.
  base::Result<uint64_t> Create(std::string_view key, const json::Raw& value) const;

 private:
  base::Result<std::shared_ptr<detail::Session>> session() const;

  std::shared_ptr<detail::Session> session_;
  std::string name_;
};

}  // namespace wirl::stdio
