// The kept-state client: a handle to one bucket of the host, whose operations are requests
// over the current link, each waiting at most 30 seconds for the host's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/held.h"
#include "json/json.h"

namespace wirl::stdio {

// "the key was written by another writer first"; a host refusal with code -32010 counts as it.
extern const base::Error ErrChanged;

struct StateEntry {
  std::string Key;
  json::Held Value;  // where it stands in the reply, parsed once
  uint64_t Revision = 0;
};

class KeptState {
 public:
  explicit KeptState(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // The entry under key, or none when the bucket holds no such key.
  base::Result<std::optional<StateEntry>> Get(std::string_view key) const;
  // The bucket's keys, in the host's order.
  base::Result<std::vector<std::string>> Keys() const;
  // Stores value (sent as the JSON value it holds) under a new key; the new revision.
  base::Result<uint64_t> Create(std::string_view key, const json::Raw& value) const;

 private:
  std::string name_;
};

// True when the dot-separated subject matches the pattern ("*" one token, ">" the rest).
bool subjectMatches(std::string_view pattern, std::string_view subject);

}  // namespace wirl::stdio
