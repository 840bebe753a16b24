/*
 * Builds the tool that asks for a try and the tool that reads one back, and wires both to the kept
 * state. Each call gets its wiring through tryingOf. An ask is checked for length, matched with
 * the trunk heads as they stand now and handed to AskTry with the store; a read fetches the stored
 * record by id and answers it in its written form. MakeTrying supplies the store over the bucket
 * and the function that reads the trunk heads.
 */
#include "trytools.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "check/read.h"
#include "input.h"
#include "wirl-sdk/delivery/source.h"
#include "wirl-sdk/stdio/state.h"

namespace {

using wirl::stdio::Tool;

// Shown to clients as it stands. The limit of 4 and the refusals are plain words here, tied to no
// constant, so a change of that behaviour needs this text changed as well.
constexpr std::string_view kTryDescription =
    "Try a pushed head before its pull request is opened: the checker judges it as it judges a pull "
    "request's head, merged onto its trunk's head, its unit and integration levels through the build "
    "modules, and owes the forge nothing. Answers the try's id at once; checker_try_read reads where it "
    "stands. A try of the same head that waits or runs is the answer to a second ask; at most 4 wait or "
    "run at once, wirl-wide. A repository the checker checks no level of (hq, one whose trunk the gate "
    "does not name) is refused.";

constexpr std::string_view kReadDescription =
    "Where a try stands, as stored: queued, running, or its end (pass, fail, or error when it could not "
    "run), with what was said of it, the head and the trunk commit it was merged onto, the time it took "
    "and what failed first. Read-only.";

// The steps run from cheap to costly: wiring, bounds, trunk heads, then the ask itself. Each
// failure ends the call before the next step, so nothing is asked for with unknown trunk heads.
base::Result<std::string> runTry(const check::Trying& trying, const json::Value& args) {
  if (!trying.Tries || !trying.Trunks) return base::Fail("the tries state cannot be written here");
  // The two-argument TextArg copies, so the ask owns its texts and needs no scratch strings. An
  // argument left out becomes an empty text, which is how an absent trunk, tests or level is
  // passed on.
  check::TryAsk ask{
      .Repository = TextArg(args, "repository"),
      .Head = TextArg(args, "head"),
      .Trunk = TextArg(args, "trunk"),
      .Tests = TextArg(args, "tests"),
      .Level = TextArg(args, "level"),
  };
  // An over-long text is refused before the host is asked for anything.
  if (auto st = check::AskWithinBounds(ask); !st) return base::Fail(st.error());
  // Read anew for each ask, so a trunk that moved between two asks is seen by the second.
  auto trunks = trying.Trunks();
  if (!trunks) return base::Fail(base::Errorf("the trunk heads cannot be read: %w", {trunks.error()}));
  // A wiring may bring its own clock; without one, as MakeTrying leaves it, the system clock is
  // used.
  base::Time now = trying.Now ? trying.Now() : base::Now();
  // Asks is passed dereferenced, so a wiring must have it set; calls that should be admitted
  // together must share the same one.
  auto id = check::AskTry(*trying.Tries, *trunks, ask, now, {*trying.Asks, trying.ReadWindow, trying.AskWait});
  if (!id) return base::Fail(id.error());
  json::Writer w;
  // For example {"id":"try-12"}, the id that checker_try_read takes.
  w.beginObject().key("id").str(*id).endObject();
  return w.take();
}

// Needs only the store, so it still works with a wiring that has no Trunks.
base::Result<std::string> runRead(const check::Trying& trying, const json::Value& args) {
  if (!trying.Tries) return base::Fail("the tries state cannot be read here");
  auto held = check::ReadTry(*trying.Tries, TextArg(args, "id"));
  if (!held) return base::Fail(held.error());
  json::Writer w;
  // A compact record is written as a copy of its source, so this room is normally enough at once;
  // the text only grows past it when characters have to be escaped.
  w.reserve((*held)->source().size());
  json::Write(w, *held);
  return w.take();
}

// The tries store over one bucket: reads through its StateRead, writes through create.
class BucketTryStore final : public check::TryStore {
 public:
  using CreateFn = std::function<base::Status(std::string_view key, std::string_view value)>;
  BucketTryStore(check::StateRead read, CreateFn create) : read_(std::move(read)), create_(std::move(create)) {}

  // Writing goes through a function and not through the StateRead, which keeps this class free of
  // the bucket's type and lifetime; whoever supplies the function answers for both.
  base::Status Create(std::string_view key, std::string_view value) const override { return create_(key, value); }
  base::Result<json::Held> Get(std::string_view key) const override { return read_.Get(key); }
  check::GetLater Ask(std::string_view key) const override { return read_.ask(key); }
  base::Result<std::vector<std::string>> Keys() const override { return read_.Keys(); }

 private:
  check::StateRead read_;
  CreateFn create_;
};

}  // namespace

// Each Run dereferences the pointer that tryingOf returns within one expression, so the wiring
// stays alive until runTry or runRead has returned, even when it was made for that call alone.
std::vector<Tool> TryTools(const TryingOf& tryingOf) {
  return {
      Tool{
          .Name = "checker_try",
          .Description = std::string(kTryDescription),
          .Input = Schema(
              {
                  {"head", "string", "the full commit to try, 40 or 64 hex digits"},
                  {"level", "string", "only this level; both when absent", {"unit", "integration"}},
                  {"repository", "string", "<owner>/<name>"},
                  {"tests", "string", "a go test -run pattern: only those tests run, and nothing is kept"},
                  {"trunk", "string",
                   "the trunk commit to merge it onto, or the trunk's branch for its head now; the trunk's "
                   "head when absent"},
              },
              {"repository", "head"}),
          .Run = [tryingOf](const wirl::stdio::Call& call, json::Value args) { return runTry(*tryingOf(call), args); },
      },
      Tool{
          .Name = "checker_try_read",
          .Description = std::string(kReadDescription),
          .Input = Schema({{"id", "string", "the try's id, try-<digits>"}}, {"id"}),
          .Run = [tryingOf](const wirl::stdio::Call& call, json::Value args) { return runRead(*tryingOf(call), args); },
      },
  };
}

// Copies the wiring once; both tools and all calls then use that one copy.
std::vector<Tool> TryTools(const check::Trying& trying) {
  auto shared = std::make_shared<const check::Trying>(trying);
  return TryTools([shared](const wirl::stdio::Call&) { return shared; });
}

// Only the address of bucket is captured, so it must outlive every copy of the returned wiring.
// The two StateReads are moved in and belong to it.
check::Trying MakeTrying(const wirl::stdio::KeptState& bucket, check::StateRead tries, check::StateRead source) {
  // The encoded try goes as a raw value, so the host stores a JSON object and not a string.
  auto create = [handle = &bucket](std::string_view key, std::string_view value) -> base::Status {
    // Only success or failure is passed on; the revision that Create returns is dropped.
    auto rev = handle->Create(key, json::Raw{std::string(value)});
    if (!rev) return base::Fail(rev.error());
    return {};
  };
  auto trunks = [source = std::move(source)]() -> base::Result<check::TrunkHeads> {
    auto held = source.Get("main");
    if (!held) return base::Fail(held.error());
    // No source record yet: no trunk is named, so every ask is refused as not checked.
    if (held->empty()) return check::TrunkHeads{};
    // The first star opens the result, the second the held value, which may be touched only
    // because the empty case has returned above.
    auto decoded = wirl::delivery::DecodeSource(**held);
    if (!decoded) return base::Fail(decoded.error());
    return std::move(decoded->Heads);
  };
  // Members not named here keep the defaults that Trying declares.
  return check::Trying{
      .Tries = std::make_shared<BucketTryStore>(std::move(tries), std::move(create)),
      .Trunks = std::move(trunks),
      .Now = nullptr,
  };
}
