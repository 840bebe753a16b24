// Tries: the record of a try of a pushed head, the store it is kept in, and the admission of
// an ask (normalised, checked, answered by a waiting try of the same ask, held to four open
// tries at once). The only writing path of the program: an ask creates at most one record and
// never changes one.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "check/ahead.h"
#include "check/read.h"
#include "json/held.h"
#include "json/json.h"
#include "json/record.h"
#include "wirl-sdk/delivery/checker.h"

namespace check {

// One try, as kept in the tries bucket under its ID. Members are written in this order; the
// checker that runs the try fills Said to Machines, Started and Ended.
struct Try {
  int64_t V = 0;                                              // "v", always
  std::string ID;                                             // always; also its key
  std::string Repository;                                     // always, lower case
  std::string Head;                                           // always
  std::string Trunk;                                          // always
  std::string Branch;                                         // left out when empty
  std::string Tests;                                          // left out when empty
  std::string Level;                                          // left out when empty
  std::string State;                                          // always
  std::string Said;                                           // left out when empty
  std::string Took;                                           // left out when empty
  std::vector<std::string> Failed;                            // left out when empty
  std::map<std::string, wirl::delivery::LevelResult> Levels;  // left out when empty
  std::vector<std::string> Machines;                          // left out when empty
  base::Time Asked;                                           // always
  base::Time Started;                                         // left out when zero
  base::Time Ended;                                           // left out when zero

  friend bool operator==(const Try&, const Try&) = default;
};

// The store of tries. Get gives an empty value, and no error, for a key that holds nothing, and a
// stored value parsed where it stands; Keys come in no particular order. Any of them may be
// called from several tasks at once.
class TryStore {
 public:
  virtual ~TryStore() = default;
  // Stores value (the bytes of one JSON value) under a new key; a refusal is an error.
  virtual base::Status Create(std::string_view key, std::string_view value) const = 0;
  virtual base::Result<json::Held> Get(std::string_view key) const = 0;
  virtual base::Result<std::vector<std::string>> Keys() const = 0;
  // Starts a get and hands back what awaits it, so that an ask's listing reads ahead from its
  // own thread; unless a store sends gets ahead, the get is made when awaited.
  virtual GetLater Ask(std::string_view key) const {
    return [this, key = std::string(key)] { return Get(key); };
  }
};

// Whole-text patterns guarding a try's values (a final line break never matches).
extern const RE2 tryKeyOK;    // try- and 1 to 20 decimal digits
extern const RE2 tryHeadOK;   // 40 or 64 lowercase hex digits
extern const RE2 tryTestsOK;  // a go test -run pattern of a safe alphabet
extern const RE2 tryRepoOK;   // <owner>/<name>
extern const RE2 tryTrunkOK;  // a branch name

// Reads a stored try. Neither the version nor the state is looked at; a record without an id
// of tryKeyOK or with an empty repository, head or trunk is not a try.
base::Result<Try> DecodeTry(json::Value value);
// The same from a value's bytes.
base::Result<Try> DecodeTry(const json::Raw& raw);

// Writes a copy of t with V set to 1. The writer cannot fail, so neither can this.
std::string encodeTry(const Try& t);

// True when the try has ended: its state is exactly "pass", "fail" or "error".
bool Over(const Try& t);

// "no level of <repository> is checked by the checker".
base::Error NotChecked(std::string_view repository);

// The ask as the caller gives it; every text may be empty.
struct TryAsk {
  std::string Repository;
  std::string Head;
  std::string Trunk;  // a full commit, a branch of the trunk, or empty for the trunk's head
  std::string Tests;
  std::string Level;
};

// Repository name -> the trunk head commit the gate names now.
using TrunkHeads = std::map<std::string, std::string>;

// What the try tools are wired to. Every field may be absent; Now defaults to the system
// clock. Never changed after start, so tasks share it without a lock.
// Held by an ask from its listing to its create; every ask of one serve loop's tries takes it.
// A flag under a condition rather than a timed mutex: its timed lock is a call ThreadSanitizer
// does not follow.
class Admission {
 public:
  // Takes the admission, waiting at most `wait` for the ask that holds it; false past the wait.
  bool enter(std::chrono::nanoseconds wait);
  void leave();

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

// How an ask is admitted: the admission it shares with the asks it must not overlap, how many
// gets of its listing may be on the way at once, and how long it waits for the asks ahead.
struct Admitting {
  // Implicit, so that an admission alone admits with the defaults.
  Admitting(Admission& asks, size_t window = kReadAhead,
            std::chrono::milliseconds wait = std::chrono::milliseconds(30000))
      : Asks(asks), Window(window), Wait(wait) {}
  Admission& Asks;
  size_t Window;
  std::chrono::milliseconds Wait;
};

struct Trying {
  std::shared_ptr<const TryStore> Tries;
  std::function<base::Result<TrunkHeads>()> Trunks;
  std::function<base::Time()> Now;
  // How many gets of an ask's listing may be on the way at once (ReadAhead); 1 reads one at a
  // time. The admission is the same either way.
  size_t ReadWindow = kReadAhead;
  // How long an ask waits for the asks ahead of it: as long as one request waits for the host.
  std::chrono::milliseconds AskWait{30000};
  // Shared by every copy of this wiring, so that the asks of its tools are admitted one at a time.
  std::shared_ptr<Admission> Asks = std::make_shared<Admission>();
};

// The most bytes a repository, trunk or tests text of an ask may hold: far past any real name
// or -run pattern, and small enough that every record an ask writes comes back in one line.
inline constexpr size_t kMostAskText = 1024;

// Refuses an ask whose repository, trunk or tests text is longer than kMostAskText, with the
// length and the bound (the text itself is not quoted). Cheap and reads nothing, so the tools
// call it before anything is read from the host; AskTry calls it first too.
base::Status AskWithinBounds(const TryAsk& ask);

// Admits an ask at the instant now: the new try's id, or the id of a waiting or running try of
// the same repository, head, trunk commit, tests and level (nothing is written then).
// Asks that share `admitting.Asks` are admitted one at a time: the listing, its checks and the create
// run under it, so that concurrent asks see each other's tries and the limit of four holds among
// them. An ask that cannot take it within the wait (a request's time-out) is refused. Across
// processes nothing holds the limit: the host offers no conditional create. The listing's gets
// read ahead in `admitting.Window`; the wait is `admitting.Wait`.
base::Result<std::string> AskTry(const TryStore& store, const TrunkHeads& trunks, const TryAsk& ask, base::Time now,
                                 const Admitting& admitting);

// The try stored under id, exactly as stored.
base::Result<json::Held> ReadTry(const TryStore& store, std::string_view id);

// What a stored record is not when its id is no try's id or it leaves a member it needs empty.
inline constexpr std::string_view kNotATry = "not a try: it names no id, repository, head or trunk";

// The members of a try, in the order they are written: the one place of their keys, for
// reading and writing alike (json/record.h). The id needs more than being set (tryKeyOK), with
// the same message.
constexpr auto FieldsOf(json::Of<Try>) {
  return json::Fields(json::Always("v", &Try::V), json::Always("id", &Try::ID),
                      json::Required("repository", &Try::Repository, kNotATry),
                      json::Required("head", &Try::Head, kNotATry), json::Required("trunk", &Try::Trunk, kNotATry),
                      json::UnlessEmpty("branch", &Try::Branch), json::UnlessEmpty("tests", &Try::Tests),
                      json::UnlessEmpty("level", &Try::Level), json::Always("state", &Try::State),
                      json::UnlessEmpty("said", &Try::Said), json::UnlessEmpty("took", &Try::Took),
                      json::UnlessEmpty("failed", &Try::Failed), json::UnlessEmpty("levels", &Try::Levels),
                      json::UnlessEmpty("machines", &Try::Machines), json::Always("asked", &Try::Asked),
                      json::UnlessEmpty("started", &Try::Started), json::UnlessEmpty("ended", &Try::Ended));
}

}  // namespace check
