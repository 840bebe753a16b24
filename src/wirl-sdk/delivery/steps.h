// The build step record that the build modules keep per step, and its versioned decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace wirl::delivery {

struct Step {
  int64_t V = 0;       // "v", always
  std::string ID;      // "id": lowercase ASCII letters and digits; always
  std::string Tool;    // never empty; always
  std::string Node;    // a name of the key part alphabet; always
  std::string State;   // "running", "passed", "failed" or "refused"; always
  base::Time Started;  // always (the zero time when unknown)
  base::Time Ended;    // left out when zero
  std::string Reason;  // left out when empty; carried, not tested
  json::Raw Result;    // any one JSON value, undecoded; left out when empty

  friend bool operator==(const Step&, const Step&) = default;
};

// Reads the stored bytes of a step: version 1 only, then the record, then its checks. On error
// the step is empty.
base::Result<Step> DecodeStep(std::string_view data);
// The same from the stored value already parsed where it stands, such as in a host reply.
base::Result<Step> DecodeStep(json::Value value);

base::Status Read(json::Value v, Step& out);
void Write(json::Writer& w, const Step& v);

}  // namespace wirl::delivery
