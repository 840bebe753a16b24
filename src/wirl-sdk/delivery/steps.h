// The build step record that the build modules keep per step, and its versioned decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "json/json.h"
#include "json/record.h"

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

// The members of a step, in the order they are written: the one place of their keys, for
// reading and writing alike (json/record.h), and of the message of a required member left empty.
// A null result leaves the result empty, not a raw null.
constexpr auto FieldsOf(json::Of<Step>) {
  return json::Fields(json::Always("v", &Step::V), json::Always("id", &Step::ID),
                      json::Required("tool", &Step::Tool, "delivery: a step needs its tool"),
                      json::Always("node", &Step::Node), json::Always("state", &Step::State),
                      json::Always("started", &Step::Started), json::UnlessEmpty("ended", &Step::Ended),
                      json::UnlessEmpty("reason", &Step::Reason),
                      json::UnlessEmpty("result", &Step::Result).NullEmpties());
}

}  // namespace wirl::delivery
