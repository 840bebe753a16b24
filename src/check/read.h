// Read access of the checker views: StateRead over one bucket and the Reader that bundles all
// of it. The program entry binds each to a bucket of the host; tests bind them to maps.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace check {

// Read access to one bucket. Either operation may be unset (an empty std::function): the bucket
// cannot be read from this process. Get gives an empty value, and no error, for an absent key.
struct StateRead {
  std::function<base::Result<std::vector<std::string>>()> Keys;
  std::function<base::Result<json::Raw>(std::string_view key)> Get;
};

// Everything the views read, copied into each tool; nobody changes it after start.
struct Reader {
  StateRead VerdictState;
  StateRead KeptState;
  StateRead CandidateState;
  StateRead PreviewState;
  StateRead PlansState;
  std::map<std::string, StateRead> StepStates;  // build module name -> its steps bucket
  std::function<base::Result<std::string>()> Capacity;  // the capacity setting; may be unset
};

}  // namespace check
