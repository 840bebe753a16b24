/*
 * Reads one record from the store, decodes it, changes its closing fields and puts it back under
 * the same key. Each check returns before the single write at the end, so a refused call leaves
 * the stored record untouched.
 */
#include "state/tryend.h"

#include <algorithm>

#include "base/text.h"
#include "base/time.h"
#include "check/try.h"

namespace devhost {

base::Result<std::string> EndTry(Store& store, const std::string& id, const std::string& end) {
  if (!RE2::FullMatch(id, check::tryKeyOK))
    return base::Fail(base::Sprintf("%q is not a try's id, try-<digits>", {id}));
  auto entry = store.Get("tries", id);
  if (!entry) return base::Fail(entry.error());
  // An entry with an empty value counts as no try, so it never reaches the decoder.
  if (!*entry || (*entry)->value.empty()) return base::Fail(base::Sprintf("no try %s in the tries bucket", {id}));
  auto t = check::DecodeTry((*entry)->value);
  if (!t) return base::Fail(base::Sprintf("the value under %s: %s", {id, t.error().text()}));
  if (check::Over(*t)) return base::Fail(base::Sprintf("the try %s has ended already (%s)", {id, t->State}));
  base::Time now = base::Now();
  // One clock reading serves both ends: a try that never started gets a duration of zero, while
  // one started at second 100 and ended at 175 gets 75 seconds.
  if (t->Started.IsZero()) t->Started = now;
  t->Ended = now;
  t->State = end;
  // In whole seconds, as the checker tells it.
  t->Took = base::FormatDuration(std::max<int64_t>(0, t->Ended.unix - t->Started.unix) * 1000000000LL);
  // Any end other than pass or fail takes the last wording.
  t->Said = end == "pass"   ? "ended here by hand: passed"
            : end == "fail" ? "ended here by hand: failed"
                            : "ended here by hand: it could not run";
  std::string record = check::encodeTry(*t);
  if (auto put = store.Put("tries", id, json::Raw{record}); !put) return base::Fail(put.error());
  return record;
}

}  // namespace devhost
