#include "wirl-sdk/delivery/steps.h"

#include <re2/re2.h>

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

namespace {
const RE2 stepIDOK("^[a-z0-9]+$", byteOptions());
}  // namespace

base::Status checkStepID(std::string_view id) {
  if (RE2::FullMatch(re2::StringPiece(id.data(), id.size()), stepIDOK)) return {};
  return base::Fail(base::Errorf("delivery: the step id %q is not lower-case letters and digits", {id}));
}

namespace {
// The rules of check(Step) but the last.
base::Status checkFields(const Step& s) {
  if (auto st = checkStepID(s.ID); !st) return st;
  if (auto st = checkName("node", s.Node); !st) return st;
  // The tool is the one member the table requires; the id and node have checks of their own.
  if (auto st = json::CheckRequired(s); !st) return st;
  if (s.State != "running" && s.State != "passed" && s.State != "failed" && s.State != "refused")
    return base::Fail(base::Errorf("delivery: the step state %q is not running, passed, failed or refused", {s.State}));
  return {};
}
}  // namespace

base::Status check(const Step& s) {
  if (auto st = checkFields(s); !st) return st;
  if (!s.Result.empty() && !json::ParseBorrowed(s.Result.bytes))
    return base::Fail("delivery: the step's result is not JSON");
  return {};
}

// The last rule of check holds already: a decoded result is the written form of a value the
// reader took, so it is not parsed a second time.
base::Result<Step> DecodeStep(json::Value value) { return decodeChecked<Step>(value, checkFields); }

base::Result<Step> DecodeStep(std::string_view data) { return decodeStored<Step>(data, DecodeStep); }

}  // namespace wirl::delivery
