// Ending a try here as the platform's checker ends one: its state set to pass, fail or error,
// its start (when it never started) and end set to now, the time it took and a word of what
// was said, the rest of the record as it was. Nothing else here ever ends a try, and at most
// four may wait or run at once.
#pragma once

#include <string>

#include "base/error.h"
#include "state/store.h"

namespace devhost {

// The try's record as written, or why it cannot be ended: a bad id, no try under it, a record
// that is not a try, a try that has ended already.
base::Result<std::string> EndTry(Store& store, const std::string& id, const std::string& end);

}  // namespace devhost
