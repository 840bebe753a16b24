#include "wirl-sdk/delivery/steps.h"

#include <re2/re2.h>

#include "base/text.h"
#include "wirl-sdk/delivery/detail.h"

namespace wirl::delivery {

namespace {
const RE2 stepIDOK("^[a-z0-9]+$", byteOptions());
}  // namespace

base::Status Read(json::Value v, Step& out) {
  // Through an optional so that "result": null leaves the result empty rather than a raw null.
  std::optional<json::Raw> result;
  auto st = json::ReadObject(v,
                             {json::F("v", out.V), json::F("id", out.ID), json::F("tool", out.Tool),
                              json::F("node", out.Node), json::F("state", out.State), json::F("started", out.Started),
                              json::F("ended", out.Ended), json::F("reason", out.Reason), json::F("result", result)});
  if (!st) return st;
  if (result) out.Result = std::move(*result);
  return {};
}

void Write(json::Writer& w, const Step& v) {
  w.beginObject();
  w.key("v").integer(v.V);
  w.key("id").str(v.ID);
  w.key("tool").str(v.Tool);
  w.key("node").str(v.Node);
  w.key("state").str(v.State);
  w.key("started").time(v.Started);
  if (!v.Ended.IsZero()) w.key("ended").time(v.Ended);
  if (!v.Reason.empty()) w.key("reason").str(v.Reason);
  if (!v.Result.empty()) w.key("result").raw(v.Result);
  w.endObject();
}

base::Status checkStepID(std::string_view id) {
  if (RE2::FullMatch(re2::StringPiece(id.data(), id.size()), stepIDOK)) return {};
  return base::Fail(base::Errorf("delivery: the step id %q is not lower-case letters and digits", {id}));
}

namespace {
// The rules of check(Step) but the last.
base::Status checkFields(const Step& s) {
  if (auto st = checkStepID(s.ID); !st) return st;
  if (auto st = checkName("node", s.Node); !st) return st;
  if (s.Tool.empty()) return base::Fail("delivery: a step needs its tool");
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

base::Result<Step> DecodeStep(json::Value value) {
  Step s;
  if (auto st = decode(value, s); !st) return base::Fail(st.error());
  // The last rule holds already: a decoded result is the written form of a value the reader
  // took, so it is not parsed a second time.
  if (auto st = checkFields(s); !st) return base::Fail(st.error());
  return s;
}

base::Result<Step> DecodeStep(std::string_view data) { return decodeStored<Step>(data, DecodeStep); }

}  // namespace wirl::delivery
