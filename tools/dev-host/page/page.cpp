/*
 * Turns the answers of the checker's tools into one self-contained HTML page. WritePage parses the
 * answers, gathers verdicts, nodes and conflicts into a View, and lets the parts append their
 * markup to a body string; the header is built after the body, because its numbers come from the
 * PageCounts the parts fill as they write. An answer that failed or is no JSON object is shown as
 * a failure in its part, and the rest of the page is still written. The View keeps json values
 * taken from the Answers and pointers into its own verdict list, so both must stay in place until
 * the parts are done.
 */
#include "page/page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/time.h"
#include "json/json.h"
#include "page/html.h"
#include "wirl-sdk/delivery/checker.h"

namespace devhost {
namespace {

using html::AppendAttr;
using html::AppendText;

// A part folds its rows away when it has more than this many, so that a large state opens at
// its summary.
constexpr size_t kOpenRows = 12;

// The note of a verdict whose candidate has moved on to other heads: the one mark the answer
// gives of a stale verdict.
constexpr std::string_view kStaleNote = "the candidate no longer holds these heads";

// Goes into the page unescaped and byte for byte, since a browser hashes exactly what stands
// between the style tags, the newline after the opening parenthesis included. An edit needs no new
// hash by hand: styleHash works it out from this same text. The class names must match what the
// writers below put out, such as the "st-" names of badge and the "running", "full", "over" and
// "beyond" of nodeBars.
constexpr std::string_view kStyle = R"(
:root { color-scheme: light; --ink: #1f2328; --dim: #656d76; --line: #d0d7de; --bg: #f6f8fa;
  --pass: #1a7f37; --pass-bg: #dafbe1; --fail: #cf222e; --fail-bg: #ffebe9;
  --run: #9a6700; --run-bg: #fff8c5; --wait: #0969da; --wait-bg: #ddf4ff; --over: #82071e; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif;
  color: var(--ink); background: #fff; }
header { padding: 18px 28px 14px; background: var(--bg); border-bottom: 1px solid var(--line); }
h1 { margin: 0 0 4px; font-size: 20px; }
.made { color: var(--dim); margin: 0 0 12px; }
.summary { display: flex; flex-wrap: wrap; gap: 10px; margin: 0; padding: 0; list-style: none; }
.summary li { background: #fff; border: 1px solid var(--line); border-radius: 8px; padding: 8px 14px; min-width: 120px; }
.summary a { color: inherit; text-decoration: none; }
.summary b { display: block; font-size: 20px; }
.summary .sub { color: var(--dim); font-size: 12px; }
.summary .sub .t-pass { color: var(--pass); } .summary .sub .t-fail { color: var(--fail); }
.summary .sub .t-running { color: var(--run); }
main { padding: 4px 28px 28px; max-width: 1400px; }
section { margin-top: 22px; }
h2 { font-size: 16px; margin: 0 0 8px; padding-bottom: 4px; border-bottom: 1px solid var(--line); }
h3 { font-size: 14px; margin: 16px 0 4px; }
summary h3 { display: inline; margin: 0; }
details > summary { cursor: pointer; padding: 4px 0; }
details.group { border: 1px solid var(--line); border-radius: 6px; margin: 8px 0; padding: 4px 10px; }
section#holds { border: 2px solid var(--run); background: var(--run-bg); border-radius: 8px; padding: 10px 16px; }
section#holds.clear { border-color: var(--pass); background: var(--pass-bg); }
section#holds h2 { border: 0; margin: 0 0 4px; }
ul.holds { margin: 0; padding-left: 20px; }
ul.holds li { margin: 3px 0; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 5px 8px; border-bottom: 1px solid var(--line); }
th { font-weight: 600; color: var(--dim); font-size: 12px; }
tr:target { background: var(--wait-bg); }
table.nodes { width: auto; }
table.nodes td { vertical-align: middle; }
code.h { white-space: nowrap; }
code, .mono { font: 12.5px/1.4 ui-monospace, "DejaVu Sans Mono", monospace; overflow-wrap: anywhere; }
.badge { display: inline-block; min-width: 64px; text-align: center; border-radius: 10px; padding: 1px 8px;
  font-weight: 600; font-size: 12px; border: 1px solid; }
.st-pass { color: var(--pass); background: var(--pass-bg); }
.st-fail { color: var(--fail); background: var(--fail-bg); }
.st-running { color: var(--run); background: var(--run-bg); }
.st-queued { color: var(--wait); background: var(--wait-bg); }
.st-other { color: var(--dim); background: var(--bg); }
ul.reports { margin: 0; padding: 0; list-style: none; }
ul.reports li { margin: 0 0 4px; }
.pull { font-weight: 600; margin-right: 6px; }
.note, .age { color: var(--dim); }
.note { font-style: italic; }
.age { font-size: 12px; white-space: nowrap; }
td.times { white-space: nowrap; }
.failed-first { color: var(--fail); margin: 0 0 4px; }
.failure { color: var(--fail); background: var(--fail-bg); border: 1px solid var(--fail); border-radius: 6px; padding: 6px 10px; }
.conflicts { color: var(--fail); margin: 0; }
dl.fields { margin: 0; display: grid; grid-template-columns: max-content 1fr; gap: 1px 10px; }
dl.fields dt { color: var(--dim); }
dl.fields dd { margin: 0; }
.esc { color: #8250df; background: #fbefff; border: 1px solid #d8b9ff; border-radius: 3px; padding: 0 2px;
  font: 11px ui-monospace, "DejaVu Sans Mono", monospace; }
.bad { color: var(--fail); background: var(--fail-bg); border: 1px solid var(--fail); border-radius: 3px; padding: 0 2px; }
svg.bar { display: block; }
svg.bar .capacity { fill: #eaeef2; stroke: #8c959f; }
svg.bar .running { fill: #2da44e; }
svg.bar .running.full { fill: var(--run); }
svg.bar .running.over { fill: var(--run); }
svg.bar .beyond { fill: var(--over); }
.load-full { color: var(--run); font-weight: 600; }
.load-over { color: var(--over); font-weight: 600; }
p.legend { color: var(--dim); font-size: 12px; margin: 6px 0; }
.sw { display: inline-block; width: 14px; height: 10px; vertical-align: middle; margin: 0 3px 0 10px; border: 1px solid #8c959f; }
.sw-cap { background: #eaeef2; } .sw-run { background: #2da44e; } .sw-full { background: var(--run); }
.sw-over { background: var(--over); }
.plans { margin: 6px 0; }
ul.notes { margin: 6px 0; padding-left: 20px; }
)";

// The page's policy: nothing loads and nothing runs; the one style block is allowed by its hash.
std::string styleHash() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(kStyle.data(), kStyle.size(), digest, &n, EVP_sha256(), nullptr);
  // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a closing NUL, hence
  // the extra byte. The 32 bytes of SHA-256 give 44 characters; the returned length leaves the NUL
  // out, so the string built from it does too.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(len));
}

// A member that is missing and one that is not a string both come back as the empty string, so
// callers cannot tell these from a text that is empty; they treat all three as nothing to show.
std::string textOf(json::Value obj, std::string_view name) {
  auto v = obj.find(name);
  return v && v->isString() ? v->str() : std::string();
}

// A member shown as a person reads it: a text as itself, anything else as its JSON.
std::string shown(json::Value v) { return v.isString() ? v.str() : v.raw().bytes; }

void text(std::string& out, std::string_view s) { AppendText(out, s); }

// Zero takes the plural, as in "0 stale verdicts". The words go into markup unescaped, so callers
// pass literals, and pass the same word twice where it does not change.
std::string plural(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// An anchor made of a record's text: letters, digits and "/._-" stand, every other byte as "~"
// and two hex digits, so that distinct texts give distinct anchors that a link can carry.
std::string anchorOf(std::string_view prefix, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  for (char ch : s) {
    // The cast comes first because isalnum is undefined for a negative char, which is what a byte
    // above 0x7F can be.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // A space becomes "~20". The tilde itself is not among the characters that stand, so it
      // becomes "~7e" and a text holding "~20" cannot collide with an escaped space.
      out += '~';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A pull request's anchor: "pr-acme/api-17" for acme/api#17.
std::string pullAnchor(std::string_view pull) {
  // The last "#" splits the text, so an earlier one stays in the repository's part. Without any,
  // the number is empty and the text takes the branch for what is no pull request.
  size_t hash = pull.rfind('#');
  std::string_view number = hash == std::string_view::npos ? std::string_view() : pull.substr(hash + 1);
  bool digits = !number.empty() &&
                std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The "pr~" prefix keeps these apart from the anchors of well-formed pull requests, which start
  // with "pr-": "acme/api" alone becomes "pr~acme/api".
  if (!digits) return anchorOf("pr~", pull);
  return anchorOf("pr-", pull.substr(0, hash)) + "-" + std::string(number);
}
// Row ids and the links to them both come from this function, so a change to the form here keeps
// them matched.
std::string verdictAnchor(std::string_view key) { return anchorOf("v-", key); }

// The anchor is the finished output of pullAnchor or verdictAnchor, not a record's raw text; the
// shown text may be raw, as it is escaped here.
void link(std::string& out, const std::string& anchor, std::string_view shownText) {
  out += "<a href=\"#";
  AppendAttr(out, anchor);
  out += "\">";
  text(out, shownText);
  out += "</a>";
}

// The state as a colour and a word; the colour comes from a fixed set, never from the record.
void badge(std::string& out, std::string_view state) {
  // A state outside the known ones keeps the grey "other" class but is still shown by its own
  // word, and an empty one reads "(none)", so the badge is not blank.
  std::string_view cls = "other";
  if (state == "pass") cls = "pass";
  if (state == "fail" || state == "error") cls = "fail";
  if (state == "running") cls = "running";
  if (state == "queued") cls = "queued";
  out += "<span class=\"badge st-";
  out += cls;
  out += "\">";
  text(out, state.empty() ? "(none)" : state);
  out += "</span>";
}

// A commit or digest in its short form, the whole of it on hover. Only hex digits are cut: any
// other text of a record stands whole.
void hash(std::string& out, std::string_view h) {
  out += "<code class=\"h\" title=\"";
  AppendAttr(out, h);
  out += "\">";
  // An empty text passes this test too, as all_of holds for no characters; the length test below
  // then lets it stand as it is.
  bool hex = std::all_of(h.begin(), h.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  // Cuts only from 15 digits on: 14 digits stand whole, while a 40-digit commit shows its first 12
  // and an ellipsis.
  if (hex && h.size() > 14) {
    text(out, h.substr(0, 12));
    out += "&hellip;";
  } else {
    text(out, h);
  }
  out += "</code>";
}

// ---- times ----

// How long before `made` a time was, in the words a person reads at a glance.
std::string ageWords(int64_t seconds) {
  // The sign is set aside so that past and future share the same steps, and comes back at the end
  // as "ago" or "in": 7200 gives "2 h ago", -7200 gives "in 2 h".
  bool ahead = seconds < 0;
  int64_t s = ahead ? -seconds : seconds;
  std::string words;
  // Less than a minute either way is "now", which needs neither "ago" nor "in", so it returns
  // before the direction is added.
  if (s < 60) return "now";
  if (s < 3600) {
    words = std::to_string(s / 60) + " min";
  } else if (s < 86400) {
    words = std::to_string(s / 3600) + " h";
    // Minutes are added only when a whole one is left over: 3660 seconds give "1 h 1 min", 3659
    // give "1 h".
    if (s % 3600 >= 60) words += " " + std::to_string(s % 3600 / 60) + " min";
  } else {
    int64_t days = s / 86400;
    words = std::to_string(days) + (days == 1 ? " day" : " days");
    // Hours count only below ten days: 90000 seconds give "1 day 1 h", but ten days and five hours
    // give "10 days".
    if (days < 10 && s % 86400 >= 3600) words += " " + std::to_string(s % 86400 / 3600) + " h";
  }
  return ahead ? "in " + words : words + " ago";
}

// Writes a time of a record: to the second, its age beside it (when the page knows when it was
// made), the time as stored on hover. A text that is no time stands as it is.
void timeAt(std::string& out, std::string_view stored, const std::optional<base::Time>& made) {
  // Parsing decides the whole form: an empty or malformed text is written escaped with no time
  // element and no age, so callers may pass a member without checking it.
  auto t = base::ParseRFC3339(stored);
  if (!t) {
    text(out, stored);
    return;
  }
  out += "<time datetime=\"";
  AppendAttr(out, base::FormatRFC3339(*t));
  out += "\" title=\"";
  AppendAttr(out, stored);
  out += "\">";
  text(out, base::FormatRFC3339Seconds(*t));
  out += "</time>";
  if (made) {
    out += " <span class=\"age\">(";
    // Whole seconds only: the nanoseconds of both times are left out. A time later than the page's
    // gives a negative age, which ageWords words with "in".
    text(out, ageWords(made->unix - t->unix));
    out += ")</span>";
  }
}

// The members of an object, a row each; anything else as its JSON. A text that is a time gets
// its age.
void fields(std::string& out, json::Value v, const std::optional<base::Time>& made,
            std::initializer_list<std::string_view> skip = {}) {
  // Arrays, plain values and null end here, so a caller may pass a value of any kind, such as the
  // preview of a row that has none.
  if (!v.isObject()) {
    out += "<code>";
    text(out, v.raw().bytes);
    out += "</code>";
    return;
  }
  out += "<dl class=\"fields\">";
  for (json::Value k : v.keys()) {
    std::string name = k.str();
    // Matched by the exact name at this level only; a skipped name inside a nested object still
    // shows, as part of that object's JSON.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    out += "<dt>";
    text(out, name);
    out += "</dt><dd><code>";
    json::Value m = k.memberValue();
    // This parse only chooses the writer; timeAt parses the text again for itself. A number that
    // might stand for a time is not a string, so it shows as plain JSON.
    if (m.isString() && base::ParseRFC3339(m.str())) {
      timeAt(out, m.str(), made);
    } else {
      text(out, shown(m));
    }
    out += "</code></dd>";
  }
  out += "</dl>";
}

// The message may hold a tool's whole raw answer, so it is escaped like any text of a record.
void failure(std::string& out, std::string_view tool, std::string_view message) {
  out += "<p class=\"failure\"><b>";
  text(out, tool);
  out += "</b> failed: ";
  text(out, message);
  out += "</p>";
}

// A tool's answer as a document, or why there is none.
struct Answer {
  std::string_view tool;
  // Set only when the answer parsed and its root is an object; otherwise failure holds the reason.
  // The parts test this one member to choose between content and complaint.
  std::optional<json::Document> doc;
  std::string failure;
  // Needs doc to be set: callers test it first, or come here after openPart returned true.
  json::Value root() const { return doc->root(); }
};

// Sorts an answer into one of two outcomes. A failed call keeps its own text as the reason; one
// that worked but is no JSON object, such as "[]", gets "its answer is not a JSON object: []".
// Each bad answer adds one to failed here and not where it is shown, so an answer that two parts
// depend on still counts once.
Answer parse(std::string_view tool, const ToolAnswer& a, size_t& failed) {
  Answer out{tool, std::nullopt, {}};
  if (a.failed) {
    out.failure = a.text;
  } else if (auto doc = json::Parse(a.text); doc && doc->root().isObject()) {
    out.doc = std::move(*doc);
  } else {
    out.failure = "its answer is not a JSON object: " + a.text;
  }
  if (!out.doc) ++failed;
  return out;
}

// Leaves the section open for the caller to close. The id is also the target of the header's links
// and of links such as "#status" in the texts, so renaming one means changing those too. All three
// texts go in unescaped and must be literals.
void sectionStart(std::string& out, std::string_view id, std::string_view title, std::string_view cls = "") {
  out += "<section id=\"";
  out += id;
  out += "\" data-part=\"";
  out += id;
  out += "\"";
  if (!cls.empty()) {
    out += " class=\"";
    out += cls;
    out += "\"";
  }
  out += "><h2>";
  out += title;
  out += "</h2>";
}

// Opens a part; false when it shows its tool's failure instead, and is closed.
bool openPart(std::string& out, std::string_view id, std::string_view title, const Answer& a) {
  // On false the section is already closed, so the caller returns at once without writing more; on
  // true the caller must close it on each of its own ways out.
  sectionStart(out, id, title);
  if (a.doc) return true;
  failure(out, a.tool, a.failure);
  out += "</section>";
  return false;
}

// Rows under a fold: open when few, closed when many.
void foldStart(std::string& out, size_t rows, std::string_view what) {
  // Twelve rows still open unfolded, thirteen start closed. The words in what already agree with
  // the count, as tableStart picks them.
  out += rows > kOpenRows ? "<details>" : "<details open>";
  out += "<summary>";
  out += std::to_string(rows);
  out += ' ';
  out += what;
  out += "</summary>";
}

// Stops inside the open table body. A caller that comes here directly closes the body and the
// table itself, while tableStart, which has opened a fold too, is matched by tableEnd.
void tableHead(std::string& out, std::initializer_list<std::string_view> heads) {
  out += "<table><thead><tr>";
  for (std::string_view h : heads) {
    out += "<th>";
    out += h;
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
}

// A table of rows under a fold, up to its body; tableEnd closes both.
void tableStart(std::string& out, size_t rows, std::string_view one, std::string_view many,
                std::initializer_list<std::string_view> heads) {
  foldStart(out, rows, rows == 1 ? one : many);
  tableHead(out, heads);
}
void tableEnd(std::string& out) { out += "</tbody></table></details>"; }

// ---- what the answers say, gathered once for every part that tells it ----

struct VerdictRow {
  json::Value row, verdict;  // verdict: an object, or null
  // The group comes from the key when the key parses, and from the verdict only when it does not.
  // State is empty when there is no verdict object or it names none.
  std::string key, group, state;
  bool current = false;
};

struct PullEntry {
  // Points into View::verdicts, so that vector must not grow or move its elements once these
  // entries exist.
  const VerdictRow* verdict;
  std::string report;
  bool leftOut;  // the verdict's case leaves it out: its report is the reason
};

struct Node {
  std::string name;
  // Plain counts from the status. Running may exceed capacity, and capacity may be 0, which is a
  // meaning of its own and not an unknown.
  long long capacity = 0, running = 0;
  bool named = false;  // the capacity setting names it
};

// One merge preview whose list of conflicting files is not empty; previews that merge leave no
// entry.
struct Conflict {
  std::string repository, head, trunk;
  std::vector<std::string> files;
};

struct View {
  std::optional<base::Time> made;
  std::vector<VerdictRow> verdicts;
  // The map orders by text, so "acme/api#10" comes before "acme/api#9". A pull request reported by
  // two current verdicts has two entries, in the order of the answer.
  std::map<std::string, std::vector<PullEntry>> pulls;  // by "<repository>#<number>"
  std::vector<Node> nodes;
  std::vector<Conflict> conflicts;
};

// What failed first, as the report line names it: the test, else the machine, then the words.
std::string failedFirst(json::Value verdict) {
  // Gives "TestA: timeout" for the test "TestA" with the words "timeout". The machine is told only
  // when no test is named, the words stand alone when neither is, and the result is empty when the
  // verdict says nothing of a failure.
  if (!verdict.isObject()) return "";
  auto f = verdict.find("failed");
  if (!f || !f->isObject()) return "";
  std::string test = textOf(*f, "test"), machine = textOf(*f, "machine"), words = textOf(*f, "words");
  std::string first = !test.empty() ? test : machine;
  if (first.empty()) return words;
  return words.empty() ? first : first + ": " + words;
}

// Whether a verdict's case leaves a pull request out, by the rule that builds the case: the
// repository the checker never judges, or one without a trunk head in the verdict.
bool leftOut(json::Value verdict, std::string_view pull) {
  // Takes "acme/api" from "acme/api#17" to look it up among the verdict's trunk heads; a text
  // without "#" is taken whole as the repository.
  size_t hash = pull.rfind('#');
  std::string_view repository = pull.substr(0, hash == std::string_view::npos ? pull.size() : hash);
  if (repository == "brimble/hq") return true;
  // Without a verdict object there is no trunk head to find, so each pull request such a row
  // reports counts as left out. The same goes for a head that is missing, empty or not a string.
  if (!verdict.isObject()) return true;
  auto trunk = verdict.find("trunk");
  if (!trunk || !trunk->isObject()) return true;
  auto head = trunk->find(repository);
  return !head || !head->isString() || head->str().empty();
}

// Returns with the view unchanged when the answer failed or has no list, so the later parts meet
// empty lists and not an error.
void gatherVerdicts(View& view, const Answer& a) {
  if (!a.doc) return;
  auto list = a.root().find("verdicts");
  if (!list || !list->isArray()) return;
  for (json::Value row : list->elements()) {
    VerdictRow v;
    v.row = row;
    if (auto x = row.find("verdict")) v.verdict = *x;
    v.key = textOf(row, "key");
    // The key has the first say on the group; the verdict's own member is the fallback for a key
    // that does not parse. When neither gives one the group stays empty and is shown as "(no
    // group)" or by its key.
    if (auto k = wirl::delivery::ParseCheckerVerdictKey(v.key)) {
      v.group = k->Group;
    } else if (v.verdict.isObject()) {
      v.group = textOf(v.verdict, "group");
    }
    if (v.verdict.isObject()) v.state = textOf(v.verdict, "state");
    // Compared word for word: a row with no note, or with any other note, is current. If the tool
    // changed its wording, stale verdicts would be counted as current.
    v.current = textOf(row, "note") != kStaleNote;
    view.verdicts.push_back(std::move(v));
  }
  // A second pass, run only once the vector is complete: the entries store the address of each
  // row, and a push_back that grew the vector would leave the earlier ones dangling. Stale rows
  // are passed over, so pulls holds only what current verdicts report.
  for (const VerdictRow& v : view.verdicts) {
    if (!v.current) continue;
    if (auto reports = v.row.find("reports"); reports && reports->isObject()) {
      for (json::Value k : reports->keys())
        view.pulls[k.str()].push_back({&v, shown(k.memberValue()), leftOut(v.verdict, k.str())});
    }
  }
}

// Anything but an object gives an empty map, and a member that is no number counts as 0. The
// conversion cuts a fraction, so 2.5 becomes 2.
std::map<std::string, long long> counts(json::Value obj) {
  std::map<std::string, long long> m;
  if (!obj.isObject()) return m;
  for (json::Value k : obj.keys()) {
    json::Value v = k.memberValue();
    m[k.str()] = v.isNumber() ? static_cast<long long>(v.toDouble()) : 0;
  }
  return m;
}

// Joins two maps of the status, so that a node appears if it has a capacity, runs something or
// both. With a capacity of 4 for a, two steps on a, one on b and no default given, the result is a
// with 2 of 4 and b with 1 of 1.
void gatherNodes(View& view, const Answer& a) {
  if (!a.doc) return;
  // The default value none stands in for a missing member, and counts turns it into an empty map.
  json::Value st = a.root(), none;
  auto capacity = counts(st.find("capacity").value_or(none));
  auto running = counts(st.find("running_by_node").value_or(none));
  // Used when the status does not give the default as a number.
  long long perNode = 1;
  if (auto d = st.find("default_per_node"); d && d->isNumber()) perNode = static_cast<long long>(d->toDouble());
  std::map<std::string, Node> nodes;
  for (const auto& [n, cap] : capacity) nodes[n] = Node{n, cap, 0, true};
  for (const auto& [n, r] : running) {
    // Leaves a node that the capacity setting named as it is, so its capacity and named mark
    // survive; only a node met here for the first time gets the default.
    auto [it, fresh] = nodes.try_emplace(n, Node{n, perNode, 0, false});
    it->second.running = r;
  }
  // The map has sorted the nodes by name, and that is the order of the page's bars and of its
  // sentences.
  for (auto& [n, node] : nodes) view.nodes.push_back(std::move(node));
}

void gatherConflicts(View& view, const Answer& a) {
  if (!a.doc) return;
  auto list = a.root().find("previews");
  if (!list || !list->isArray()) return;
  for (json::Value row : list->elements()) {
    auto preview = row.find("preview");
    if (!preview || !preview->isObject()) continue;
    auto files = preview->find("conflicts");
    // A missing list, an empty one and one of another type all mean that nothing is reported in
    // conflict, so the row is skipped.
    if (!files || !files->isArray() || files->size() == 0) continue;
    Conflict c{textOf(row, "repository"), textOf(row, "head"), textOf(row, "trunk"), {}};
    for (json::Value f : files->elements()) c.files.push_back(shown(f));
    view.conflicts.push_back(std::move(c));
  }
}

// ---- what holds the checker now, in words ----

std::string joined(const std::vector<std::string>& items) {
  // Gives "a", "a and b" and "a, b and c". The first item is tested before the last, so that a
  // single one gets no "and". The items are finished markup and are not escaped here.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

// What the status says holds the checker: the plans, the capacity, the candidates without a verdict.
void statusHolds(std::vector<std::string>& items, json::Value st, const View& view) {
  // Each item pushed below is ready markup: the fixed words carry tags, and what comes from the
  // status goes through text on its way in. Plans that hold come first; only when they do not is
  // it asked whether they could be read, and plans that are readable and hold nothing add no item.
  if (auto plans = st.find("plans_building"); plans && plans->isObject()) {
    auto holds = plans->find("holds");
    auto readable = plans->find("readable");
    auto keys = plans->find("keys");
    if (holds && holds->isBool() && holds->boolean() && keys && keys->isArray()) {
      std::vector<std::string> names;
      for (json::Value k : keys->elements()) {
        std::string name = "<code class=\"plan\">";
        text(name, shown(k));
        names.push_back(name + "</code>");
      }
      items.push_back(std::string(names.size() == 1 ? "The plan " : "The plans ") + joined(names) +
                      (names.size() == 1 ? " is in its build phase" : " are in their build phase") +
                      ": <b>no new check starts</b> while a plan is. <a href=\"#status\">Plans</a>");
    } else if (!(readable && readable->isBool() && readable->boolean())) {
      items.emplace_back("The plans in their build phase cannot be read, so none is counted (see the notes of "
                         "<a href=\"#status\">the status</a>).");
    }
  }
  // A note here means the capacity is in doubt, and it is told ahead of the sentences on single
  // nodes that are judged by that capacity.
  if (std::string note = textOf(st, "capacity_note"); !note.empty()) {
    std::string li = "The capacity of the nodes is not known: ";
    text(li, note);
    items.push_back(li + ".");
  }
  for (const Node& n : view.nodes) {
    std::string name = "Node <code>";
    text(name, n.name);
    name += "</code>";
    // The order of the tests matters. A node of capacity 0 that runs a step is over its capacity,
    // not closed; one of capacity 0 that runs nothing would pass the test for full, so it is
    // caught before that. A node with room left adds no item.
    if (n.running > n.capacity) {
      items.push_back(name + " is <b class=\"load-over\">over its capacity</b>: it runs " +
                      plural(static_cast<size_t>(n.running), "step", "steps") + " of " + std::to_string(n.capacity) +
                      "; a step for it waits.");
    } else if (n.capacity == 0) {
      items.push_back(name + " has a capacity of 0: no step starts on it.");
    } else if (n.running == n.capacity) {
      items.push_back(name + " is <b class=\"load-full\">full</b>: it runs " +
                      plural(static_cast<size_t>(n.running), "step", "steps") + ", its capacity; a step for it waits.");
    }
  }
  // These come from the status and not from the verdicts: a candidate with no verdict for its
  // heads has no current row there to be found by.
  if (auto list = st.find("unjudged_candidates"); list && list->isArray() && list->size() > 0) {
    std::vector<std::string> groups;
    for (json::Value g : list->elements()) {
      std::string name = "<b>";
      text(name, shown(g));
      groups.push_back(name + "</b>");
    }
    items.push_back(
        groups.size() == 1
            ? "The candidate of " + joined(groups) + " has no verdict for its heads yet: it waits to be checked."
            : "The candidates of " + joined(groups) + " have no verdict for their heads yet: they wait to be checked.");
  }
}

// Each current verdict that fails, with what failed first and the pull requests it holds back.
void failingHolds(std::vector<std::string>& items, const View& view) {
  for (const VerdictRow& v : view.verdicts) {
    // Stale verdicts judge heads the candidate has left, so a failure in one holds nothing back
    // now. Only the state "fail" counts here; badge gives "error" the same colour, but it adds no
    // item.
    if (!v.current || v.state != "fail") continue;
    std::string li = "The verdict on <b>";
    text(li, v.group);
    li += "</b> <a href=\"#";
    AppendAttr(li, verdictAnchor(v.key));
    li += "\">fails</a>";
    if (std::string first = failedFirst(v.verdict); !first.empty()) {
      li += ", first at <code>";
      text(li, first);
      li += "</code>";
    }
    std::vector<std::string> held;
    // Reads the reports of this row rather than view.pulls, which mixes the entries of all current
    // verdicts under each pull request.
    if (auto reports = v.row.find("reports"); reports && reports->isObject()) {
      for (json::Value k : reports->keys()) {
        // A pull request outside the verdict's case was not judged by it, so it is not said to
        // wait because of it.
        if (leftOut(v.verdict, k.str())) continue;
        std::string p;
        link(p, pullAnchor(k.str()), k.str());
        held.push_back(p);
      }
    }
    // When every report is left out, or there are none, the sentence ends after what failed and
    // names nobody as waiting.
    if (!held.empty()) li += ": " + joined(held) + (held.size() == 1 ? " waits" : " wait") + " for a new head";
    items.push_back(li + ".");
  }
}

// One item for each conflicting preview, with its files named in full: two files read "2 files
// conflict" and then both names in brackets.
void conflictHolds(std::vector<std::string>& items, const View& view) {
  for (const Conflict& c : view.conflicts) {
    std::string li = "<b>";
    text(li, c.repository);
    li += "</b> ";
    hash(li, c.head);
    li += " does not merge onto ";
    hash(li, c.trunk);
    li += ": " + plural(c.files.size(), "file conflicts", "files conflict") + " (";
    for (size_t i = 0; i < c.files.size(); ++i) {
      li += i == 0 ? "<code>" : ", <code>";
      text(li, c.files[i]);
      li += "</code>";
    }
    li += "). <a href=\"#previews\">Previews</a>";
    items.push_back(li);
  }
}

// Collects the items before it writes anything, because the section's class and its text both
// depend on whether there are any. A failed status adds an item of its own, so the part cannot
// turn green when plans and nodes are unknown; failing verdicts and conflicts come from other
// answers and are still told.
void holdsPart(std::string& out, const View& view, const Answer& status) {
  std::vector<std::string> items;  // each an <li>'s markup
  if (!status.doc) {
    std::string li = "<b>checker_status</b> failed, so what holds the checker cannot be told: ";
    text(li, status.failure);
    items.push_back(li);
  } else {
    statusHolds(items, status.root(), view);
  }
  failingHolds(items, view);
  conflictHolds(items, view);
  sectionStart(out, "holds", "What holds the checker now", items.empty() ? "clear" : "");
  if (items.empty()) {
    out += "<p>Nothing holds the checker now: no plan is in its build phase, no node is at its capacity and every "
           "candidate has a verdict.</p>";
  } else {
    out += "<ul class=\"holds\">";
    for (const std::string& li : items) out += "<li class=\"hold\">" + li + "</li>";
    out += "</ul>";
  }
  out += "</section>";
}

// ---- pull requests ----

void pullsPart(std::string& out, const View& view, const Answer& verdicts, const Answer& status, PageCounts& c) {
  // Does not use openPart: the part of the verdicts tells that tool's failure in full, and here a
  // short pointer to it is enough. The count of pull requests then stays 0.
  sectionStart(out, "pulls", "Pull requests");
  if (!verdicts.doc) {
    out += "<p class=\"note\">no pull request can be listed: checker_verdicts failed (see "
           "<a href=\"#verdicts\">Verdicts</a>)</p></section>";
    return;
  }
  c.pulls = view.pulls.size();
  if (view.pulls.empty()) {
    out += "<p class=\"note\">no current verdict reports a pull request</p>";
  } else {
    out += "<p class=\"note\">each with its current verdict, the one on the heads its candidate holds now</p>";
    tableHead(out, {"pull request", "state", "report", "verdict"});
    for (const auto& [pull, entries] : view.pulls) {
      out += "<tr class=\"pull-row\" id=\"";
      AppendAttr(out, pullAnchor(pull));
      out += "\"><td class=\"pull\">";
      // Links to its own row, so that a reader can copy an address leading straight to it.
      link(out, pullAnchor(pull), pull);
      out += "</td><td>";
      for (const PullEntry& e : entries) {
        // The verdict's state says nothing of a pull request it left out, so a grey badge stands
        // in its place; showing "pass" would claim a check that did not cover it.
        if (e.leftOut) {
          out += "<span class=\"badge st-other\">left out</span>";
        } else {
          badge(out, e.verdict->state);
        }
      }
      out += "</td><td>";
      // This loop and the next go through the same entries in the same order with one line each,
      // so the second report stands level with the second verdict.
      for (const PullEntry& e : entries) {
        out += "<code class=\"report\">";
        text(out, e.report);
        out += "</code><br>";
      }
      out += "</td><td>";
      for (const PullEntry& e : entries) {
        // Falls back to the key when no group is known, as a link without text could not be seen
        // or clicked.
        link(out, verdictAnchor(e.verdict->key), e.verdict->group.empty() ? e.verdict->key : e.verdict->group);
        out += "<br>";
      }
      out += "</td></tr>";
    }
    out += "</tbody></table>";
  }
  // Told whether or not the table has rows: it accounts for pull requests that are absent because
  // their candidate has no current verdict. If the status failed the note is left out.
  if (status.doc) {
    if (auto list = status.root().find("unjudged_candidates"); list && list->isArray() && list->size() > 0) {
      out += "<p class=\"note\">Not listed: the pull requests of ";
      bool first = true;
      for (json::Value g : list->elements()) {
        out += first ? "" : ", ";
        first = false;
        text(out, shown(g));
      }
      out += ", whose candidate has no verdict yet.</p>";
    }
  }
  out += "</section>";
}

// ---- verdicts ----

void verdictRow(std::string& out, const VerdictRow& v) {
  // What stands in the heads column is the first of three that exists: the verdict's own heads,
  // the hash in the key, or the whole key. The key is in the hover text in each case.
  std::string heads = v.verdict.isObject() ? textOf(v.verdict, "heads") : "";
  if (heads.empty()) {
    if (auto k = wirl::delivery::ParseCheckerVerdictKey(v.key)) heads = k->HeadsHash;
  }
  out += "<tr class=\"verdict\" id=\"";
  // The target of the links from the pull requests and from the failing items, which build the
  // same anchor from the same key.
  AppendAttr(out, verdictAnchor(v.key));
  out += "\"><td>";
  badge(out, v.state);
  out += "</td><td>";
  text(out, v.group.empty() ? "(no group)" : v.group);
  out += "</td><td><code class=\"h\" title=\"";
  AppendAttr(out, v.key);
  out += "\">";
  text(out, heads.empty() ? v.key : heads);
  out += "</code></td><td>";
  if (v.state == "fail") {
    out += "<p class=\"failed-first\">failed first: <code>";
    // A failure without details still gets its line, with "(not said)", so a red badge is not left
    // unexplained.
    std::string first = failedFirst(v.verdict);
    text(out, first.empty() ? "(not said)" : first);
    out += "</code></p>";
  }
  if (auto reports = v.row.find("reports"); reports && reports->isObject()) {
    out += "<ul class=\"reports\">";
    for (json::Value k : reports->keys()) {
      out += "<li class=\"report\"><span class=\"pull\">";
      // Only pull requests of current verdicts have a row to link to. One named by a stale verdict
      // may have none, so there its name is plain text.
      if (v.current) {
        link(out, pullAnchor(k.str()), k.str());
      } else {
        text(out, k.str());
      }
      out += "</span><code>";
      text(out, shown(k.memberValue()));
      out += "</code></li>";
    }
    out += "</ul>";
  }
  if (std::string note = textOf(v.row, "note"); !note.empty()) {
    out += "<p class=\"note\">";
    text(out, note);
    out += "</p>";
  }
  out += "</td></tr>";
}

// "2 fail, 1 pass" of a set of verdicts.
std::string stateCounts(const std::map<std::string, size_t>& states) {
  // The states come in the map's alphabetical order, so two groups list theirs alike. The result
  // is markup with the states already escaped, and callers append it as it is.
  std::string out;
  for (const auto& [state, n] : states) {
    out += out.empty() ? "" : ", ";
    out += std::to_string(n) + " ";
    AppendText(out, state.empty() ? "(none)" : state);
  }
  return out;
}

// Splits the rows once into current and stale, then writes a flat table for the first and a fold
// for each group of the second. The counts go into c on the way, and the header reads them later.
void verdictsPart(std::string& out, const View& view, const Answer& a, PageCounts& c) {
  if (!openPart(out, "verdicts", "Verdicts", a)) return;
  c.verdicts = view.verdicts.size();
  if (view.verdicts.empty()) {
    out += "<p class=\"note\">no verdict is stored</p></section>";
    return;
  }
  // Stale verdicts by group, in the order the answer gives them.
  std::vector<std::pair<std::string, std::vector<const VerdictRow*>>> stale;
  // Maps a group to its index in stale. A map alone would sort the groups; the index beside the
  // vector keeps the order in which they were first met.
  std::map<std::string, size_t> at;
  size_t current = 0;
  for (const VerdictRow& v : view.verdicts) {
    if (v.current) {
      ++current;
      // Counts the current verdicts alone: the header shows these states under the number of
      // current verdicts.
      ++c.verdictStates[v.state];
      continue;
    }
    // The size is taken before the push, so it is the index the new group is about to get. Stale
    // rows of the groups b, a, b give b the index 0 with two rows and a the index 1 with one.
    auto [it, fresh] = at.try_emplace(v.group, stale.size());
    if (fresh) stale.push_back({v.group, {}});
    stale[it->second].second.push_back(&v);
  }
  c.current = current;
  c.stale = view.verdicts.size() - current;
  out += "<p class=\"counts\">" + plural(current, "current verdict", "current verdicts");
  if (current > 0) out += " (" + stateCounts(c.verdictStates) + ")";
  out += " &middot; " + plural(c.stale, "stale verdict", "stale verdicts") + "</p>";
  out += "<h3>Current: on the heads their candidate holds now</h3>";
  if (current == 0) {
    out += "<p class=\"note\">no verdict judges the heads a candidate holds now</p>";
  } else {
    out += "<table class=\"current\"><thead><tr><th>state</th><th>group</th><th>heads</th><th>what it says</th></tr>"
           "</thead><tbody>";
    for (const VerdictRow& v : view.verdicts) {
      if (v.current) verdictRow(out, v);
    }
    out += "</tbody></table>";
  }
  if (c.stale > 0) {
    // The outer fold starts closed whatever the number of rows, and so does each group inside it,
    // so old verdicts take one line until they are asked for.
    out += "<details class=\"stale\"><summary>" + plural(c.stale, "stale verdict", "stale verdicts") +
           ": their candidate holds other heads now</summary>";
    for (const auto& [group, rows] : stale) {
      std::map<std::string, size_t> states;
      for (const VerdictRow* v : rows) ++states[v->state];
      out += "<details class=\"group\"><summary><h3>";
      text(out, group.empty() ? "(no group)" : group);
      out += "</h3> <span class=\"note\">" + plural(rows.size(), "stale", "stale") + ": " + stateCounts(states) +
             "</span></summary>";
      out += "<table><thead><tr><th>state</th><th>group</th><th>heads</th><th>what it says</th></tr></thead><tbody>";
      for (const VerdictRow* v : rows) verdictRow(out, *v);
      out += "</tbody></table></details>";
    }
    out += "</details>";
  }
  out += "</section>";
}

// ---- kept verdicts and previews ----

void keptPart(std::string& out, const Answer& a, const View& view, PageCounts& c) {
  if (!openPart(out, "kept", "Kept verdicts", a)) return;
  auto kept = a.root().find("kept");
  // A missing or mistyped member counts as no rows, which returns below; after that kept is known
  // to be an object and can be read without another test.
  size_t rows = kept && kept->isObject() ? kept->size() : 0;
  c.kept = rows;
  if (rows == 0) {
    out += "<p class=\"note\">no kept verdict is stored</p></section>";
    return;
  }
  tableStart(out, rows, "kept verdict", "kept verdicts", {"level", "digest", "as stored"});
  for (json::Value k : kept->keys()) {
    std::string key = k.str();
    out += "<tr class=\"row\"><td>";
    // A key that does not parse leaves the level empty and stands in the digest's column, so each
    // row has the same three cells and no stored entry is hidden.
    if (auto parts = wirl::delivery::ParseKeptKey(key)) {
      text(out, parts->Level);
      out += "</td><td>";
      hash(out, parts->Digest);
    } else {
      out += "</td><td>";
      hash(out, key);
    }
    out += "</td><td>";
    fields(out, k.memberValue(), view.made);
    out += "</td></tr>";
  }
  tableEnd(out);
  out += "</section>";
}

void previewsPart(std::string& out, const Answer& a, const View& view, PageCounts& c) {
  if (!openPart(out, "previews", "Merge previews", a)) return;
  auto list = a.root().find("previews");
  size_t rows = list && list->isArray() ? list->size() : 0;
  c.previews = rows;
  if (rows == 0) {
    // Does not return here, unlike the part of the kept verdicts: keys that could not be read may
    // exist when no preview does, and they are listed further down.
    out += "<p class=\"note\">no merge preview is stored</p>";
  } else {
    tableStart(out, rows, "merge preview", "merge previews", {"repository", "head", "trunk", "as stored"});
    for (json::Value row : list->elements()) {
      out += "<tr class=\"row\"><td title=\"";
      AppendAttr(out, textOf(row, "key"));
      out += "\">";
      text(out, textOf(row, "repository"));
      out += "</td><td>";
      hash(out, textOf(row, "head"));
      out += "</td><td>";
      hash(out, textOf(row, "trunk"));
      out += "</td><td>";
      // Stays a default value when the row has no preview; the tests below then find no conflicts,
      // and fields writes the value as its JSON.
      json::Value preview;
      if (auto p = row.find("preview")) preview = *p;
      std::optional<json::Value> files;
      if (preview.isObject()) files = preview.find("conflicts");
      if (files && files->isArray() && files->size() > 0) {
        // The one thing a preview can say that stops a merge: stated first, as a blocker.
        out += "<p class=\"conflicts\"><span class=\"badge st-fail\">conflicts</span> does not merge onto its trunk: ";
        out += plural(files->size(), "file conflicts", "files conflict") + "</p><ul class=\"conflict-files\">";
        for (json::Value f : files->elements()) {
          out += "<li><code>";
          text(out, shown(f));
          out += "</code></li>";
        }
        out += "</ul>";
        // The conflicts are already listed above, so they are skipped here, and the list is
        // written only if the preview has another member; otherwise an empty one would follow.
        if (preview.size() > 1) fields(out, preview, view.made, {"conflicts"});
      } else {
        fields(out, preview, view.made);
      }
      out += "</td></tr>";
    }
    tableEnd(out);
  }
  if (auto bad = a.root().find("unreadable"); bad && bad->isArray() && bad->size() > 0) {
    out += "<p>Keys that are no preview key:</p><ul class=\"unreadable\">";
    for (json::Value k : bad->elements()) {
      out += "<li><code>";
      text(out, shown(k));
      out += "</code></li>";
    }
    out += "</ul>";
  }
  out += "</section>";
}

// ---- status ----

// What a node's load means, in words.
std::string loadWords(const Node& n) {
  // Five running of capacity 3 read as "5 running of capacity 3, 2 beyond it"; one of 3 leaves
  // "room for 2". Over capacity is tested first and capacity 0 before full, as in statusHolds, so
  // the two parts agree on each node. The result is markup made of fixed words and numbers.
  std::string counted = std::to_string(n.running) + " running of capacity " + std::to_string(n.capacity);
  if (n.running > n.capacity) {
    return "<span class=\"load-over\">over capacity</span>: " + counted + ", " +
           std::to_string(n.running - n.capacity) + " beyond it";
  }
  if (n.capacity == 0) return "capacity 0: no step starts on this node";
  if (n.running == n.capacity) return "<span class=\"load-full\">full</span>: " + counted;
  return counted + ", room for " + std::to_string(n.capacity - n.running);
}

// Each node's capacity as an outlined track and its running steps as a bar over it, all on one
// scale, so that lengths compare across nodes; the steps beyond capacity stand out past its end.
void nodeBars(std::string& out, const View& view) {
  if (view.nodes.empty()) {
    out += "<p class=\"note\">no node is named by the capacity setting or runs a step</p>";
    return;
  }
  // Starts at 1, so the division below has no zero to divide by when all nodes are idle with
  // capacity 0. A largest count of 3 gives the upper limit of 48 pixels a step, 100 gives 4, and
  // above 480 the unit stays at 1 and the bars grow wider.
  long long most = 1;
  for (const Node& n : view.nodes) most = std::max({most, n.capacity, n.running});
  // Whole pixels per step, so that a length is exactly its count times the unit.
  long long unit = std::max(1LL, std::min(48LL, 480 / most));
  out += "<p class=\"legend\">Each bar:<span class=\"sw sw-cap\"></span>capacity, the steps a node may run at once"
         "<span class=\"sw sw-run\"></span>running, with room left<span class=\"sw sw-full\"></span>full: running "
         "as many as its capacity<span class=\"sw sw-over\"></span>running beyond its capacity. A capacity of 0 "
         "means no step starts on the node; a node the setting does not name has the default.</p>";
  out += "<table class=\"nodes\"><thead><tr><th>node</th><th>load</th><th>running of capacity</th></tr></thead><tbody>";
  for (const Node& n : view.nodes) {
    // As wide as the longer of the two bars. The drawing gets 2 pixels more, which leaves room for
    // the half-pixel offset and the outline.
    long long w = unit * std::max(n.capacity, n.running);
    // Needs a running step, so that an idle node of capacity 0 is not coloured as full. It is true
    // of a node over its capacity too, which is why over is tested before it wherever a class is
    // chosen.
    bool full = n.running >= n.capacity && n.running > 0;
    out += "<tr class=\"node";
    out += n.running > n.capacity ? " over" : full ? " full" : "";
    out += "\"><td><code>";
    text(out, n.name);
    out += "</code></td><td><svg class=\"bar\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w + 2) +
           "\" height=\"18\" role=\"img\" data-unit=\"" + std::to_string(unit) + "\"><title>";
    text(out, n.name);
    out += ": " + std::to_string(n.running) + " running of capacity " + std::to_string(n.capacity) + "</title>";
    out += "<rect class=\"capacity\" x=\"0.5\" y=\"0.5\" height=\"17\" width=\"" + std::to_string(unit * n.capacity) +
           "\"/>";
    // Drawn over the track at its whole length, the excess included; the next bar then covers the
    // part past the capacity.
    out += std::string("<rect class=\"running") +
           (n.running > n.capacity ? " over"
            : full                 ? " full"
                                   : "") +
           "\" x=\"0.5\" y=\"3.5\" height=\"11\" width=\"" + std::to_string(unit * n.running) + "\"/>";
    // With capacity 2, 3 running and a unit of 48, the running bar is 144 wide and this one starts
    // at 96.5 and is 48 wide. The ".5" is joined on as text and matches the offset of the other
    // bars.
    if (n.running > n.capacity) {
      out += "<rect class=\"beyond\" x=\"" + std::to_string(unit * n.capacity) +
             ".5\" y=\"3.5\" height=\"11\" width=\"" + std::to_string(unit * (n.running - n.capacity)) + "\"/>";
    }
    out += "</svg></td><td>" + loadWords(n);
    // Marks a capacity that the setting does not give for this node, so a reader does not look for
    // its name there.
    if (!n.named) out += " <span class=\"note\">(the default per node)</span>";
    out += "</td></tr>";
  }
  out += "</tbody></table>";
}

void statusPart(std::string& out, const Answer& a, const View& view, PageCounts& c) {
  if (!openPart(out, "status", "Capacity, plans and running steps", a)) return;
  json::Value st = a.root();
  nodeBars(out, view);
  if (std::string note = textOf(st, "capacity_note"); !note.empty()) {
    out += "<p class=\"note\">";
    text(out, note);
    out += "</p>";
  }
  out += "<p class=\"plans\"><b>Plans in their build phase:</b> ";
  if (auto plans = st.find("plans_building"); plans && plans->isObject()) {
    auto readable = plans->find("readable");
    auto holds = plans->find("holds");
    // Tested first: when the plans could not be read, this line says so whatever the other members
    // hold.
    if (!(readable && readable->isBool() && readable->boolean())) {
      out += "not readable, read as none";
    } else if (holds && holds->isBool() && holds->boolean()) {
      if (auto keys = plans->find("keys"); keys && keys->isArray()) {
        bool first = true;
        for (json::Value k : keys->elements()) {
          if (!first) out += ", ";
          first = false;
          out += "<code class=\"plan\">";
          text(out, shown(k));
          out += "</code>";
        }
      }
      out += " &mdash; <span class=\"badge st-running\">holds</span> no new check starts while one does";
    } else {
      out += "none";
    }
  }
  out += "</p>";

  size_t steps = 0;
  // Zero for a missing or mistyped list, so once steps is above 0 the second lookup below is sure
  // to find an array.
  if (auto list = st.find("running_steps"); list && list->isArray()) steps = list->size();
  c.steps = steps;
  out += "<h3>Running steps</h3>";
  if (steps == 0) {
    out += "<p class=\"note\">no step runs</p>";
  } else {
    tableStart(out, steps, "step", "steps", {"module", "node", "id", "tool", "since"});
    for (json::Value s : st.find("running_steps")->elements()) {
      out += "<tr class=\"step\">";
      for (std::string_view m : {"module", "node", "id", "tool"}) {
        out += "<td>";
        // A member that is missing or no string leaves its cell empty, and the columns still line
        // up.
        text(out, textOf(s, m));
        out += "</td>";
      }
      out += "<td>";
      timeAt(out, textOf(s, "since"), view.made);
      out += "</td></tr>";
    }
    tableEnd(out);
  }
  out += "<h3>Candidates without a verdict</h3>";
  if (auto list = st.find("unjudged_candidates"); list && list->isArray() && list->size() > 0) {
    out += "<ul class=\"unjudged\">";
    for (json::Value g : list->elements()) {
      out += "<li>";
      text(out, shown(g));
      out += "</li>";
    }
    out += "</ul>";
  } else {
    out += "<p class=\"note\">none</p>";
  }
  if (auto notes = st.find("notes"); notes && notes->isArray() && notes->size() > 0) {
    out += "<h3>Notes</h3><ul class=\"notes\">";
    for (json::Value n : notes->elements()) {
      out += "<li class=\"status-note\">";
      text(out, shown(n));
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</section>";
}

// ---- tries ----

struct TryRow {
  // The id and the answer stay in the page's input and are only pointed to, so sorting moves small
  // rows and not the stored texts. The input must outlive the rows, as it does within triesPart.
  const std::string* id;
  const ToolAnswer* answer;
  std::optional<json::Document> doc;
  std::optional<base::Time> asked;
};

void tryRow(std::string& out, const TryRow& r, const View& view, size_t& failed) {
  out += "<tr class=\"try\"><td><code class=\"h\">";
  text(out, *r.id);
  out += "</code></td>";
  if (!r.doc) {
    // Each unreadable try counts as a failure of its own. Its message spans the six columns after
    // the id, which together make the seven of the table's head.
    ++failed;
    out += "<td colspan=\"6\">";
    failure(out, "checker_try_read",
            r.answer->failed ? r.answer->text : "its answer is not a JSON object: " + r.answer->text);
    out += "</td></tr>";
    return;
  }
  json::Value t = r.doc->root();
  out += "<td>";
  badge(out, textOf(t, "state"));
  out += "</td><td>";
  text(out, textOf(t, "repository"));
  out += "</td><td>";
  hash(out, textOf(t, "head"));
  out += "</td><td>";
  hash(out, textOf(t, "trunk"));
  if (std::string branch = textOf(t, "branch"); !branch.empty()) {
    out += " <span class=\"note\">";
    text(out, branch);
    out += "</span>";
  }
  out += "</td><td class=\"times\">";
  bool firstTime = true;
  // In the order a try goes through them, leaving out those not there yet; the break goes before
  // each one but the first, so a missing time leaves no empty line.
  for (std::string_view m : {"asked", "started", "ended"}) {
    auto v = t.find(m);
    if (!v) continue;
    out += firstTime ? "" : "<br>";
    firstTime = false;
    out += m;
    out += " ";
    if (v->isString()) {
      timeAt(out, v->str(), view.made);
    } else {
      text(out, shown(*v));
    }
  }
  out += "</td><td>";
  text(out, textOf(t, "said"));
  // What else the record holds, as stored: the tests asked for, the time taken, what failed.
  bool more = false;
  // Shows what the cells above did not, so that a member new to the records appears without a
  // change here.
  for (json::Value k : t.keys()) {
    std::string name = k.str();
    // The names written above, and "v", which is not shown at all. A member that gets a cell of
    // its own must be added here too, or it would be told twice.
    if (name == "v" || name == "id" || name == "state" || name == "repository" || name == "head" || name == "trunk" ||
        name == "branch" || name == "asked" || name == "started" || name == "ended" || name == "said")
      continue;
    // The first extra member goes on a new line only if the text of "said" stands before it; the
    // later ones follow after a comma.
    out += more ? ", " : (textOf(t, "said").empty() ? "" : "<br>");
    more = true;
    out += "<span class=\"note\">";
    text(out, name);
    out += "</span> <code>";
    text(out, shown(k.memberValue()));
    out += "</code>";
  }
  out += "</td></tr>";
}

void triesPart(std::string& out, const PageInput& in, const View& view, PageCounts& c) {
  sectionStart(out, "tries", "Tries");
  // This failure concerns the listing as a whole, so there are no rows to show and it counts once;
  // a single try that cannot be read is counted in tryRow.
  if (!in.triesFailure.empty()) {
    ++c.failed;
    failure(out, "the tries bucket", in.triesFailure);
    out += "</section>";
    return;
  }
  c.tries = in.tries.size();
  if (in.tries.empty()) {
    out += "<p class=\"note\">no try is stored</p></section>";
    return;
  }
  // All tries are parsed before any is written, since the order depends on a time inside each one.
  std::vector<TryRow> rows;
  rows.reserve(in.tries.size());
  for (const auto& [id, a] : in.tries) {
    TryRow r{&id, &a, std::nullopt, std::nullopt};
    if (!a.failed) {
      if (auto d = json::Parse(a.text); d && d->root().isObject()) {
        r.doc = std::move(*d);
        if (auto t = base::ParseRFC3339(textOf(r.doc->root(), "asked"))) r.asked = *t;
      }
    }
    rows.push_back(std::move(r));
  }
  // Newest first by when each was asked; a try whose time is not known after them, and among
  // equals the larger id (ids count up as tries are asked).
  std::stable_sort(rows.begin(), rows.end(), [](const TryRow& a, const TryRow& b) {
    // Settles the case where only one has a time, and must come first: the comparisons after it
    // assume both have one or neither has. A try that failed to parse has no time and so ends up
    // among the last.
    if (a.asked.has_value() != b.asked.has_value()) return a.asked.has_value();
    if (a.asked && b.asked && !(*a.asked == *b.asked)) {
      // Seconds decide, and nanoseconds only when the seconds are equal.
      return a.asked->unix != b.asked->unix ? a.asked->unix > b.asked->unix : a.asked->nanos > b.asked->nanos;
    }
    // The longer id goes first, so "10" stands before "9" without reading either as a number; a
    // comparison of the texts is right only between ids of equal length.
    if (a.id->size() != b.id->size()) return a.id->size() > b.id->size();
    return *a.id > *b.id;
  });
  tableStart(out, in.tries.size(), "try, newest first", "tries, newest first",
             {"id", "state", "repository", "head", "trunk", "when", "what it said"});
  // Adds to the failures as it writes, so the header's number is complete only after this part has
  // run.
  for (const TryRow& r : rows) tryRow(out, r, view, c.failed);
  tableEnd(out);
  out += "</section>";
}

// The label and sub go in as they are: the label is a literal, and sub is markup in which the
// caller has already escaped the states.
void summaryItem(std::string& out, std::string_view id, std::string_view label, size_t n, std::string_view sub) {
  out += "<li><a href=\"#";
  out += id;
  out += "\"><b>" + std::to_string(n) + "</b>";
  out += label;
  if (!sub.empty()) {
    out += "<span class=\"sub\"><br>";
    out += sub;
    out += "</span>";
  }
  out += "</a></li>";
}

// The state as the page names it: its file name alone, so that a page passed around does not
// carry the folders of whoever made it.
std::string_view stateName(std::string_view state) {
  // "/srv/a/state.db" is shown as "state.db". A name without a slash stands whole, and so does one
  // that ends in a slash, where the last part would be empty.
  size_t slash = state.find_last_of('/');
  if (slash == std::string_view::npos || slash + 1 == state.size()) return state;
  return state.substr(slash + 1);
}

}  // namespace

std::string WritePage(const PageInput& in, PageCounts* counts) {
  PageCounts c;
  // All four answers are parsed before anything is written, because the first part of the page
  // draws on three of them at once.
  Answer verdicts = parse("checker_verdicts", in.verdicts, c.failed);
  Answer kept = parse("checker_kept", in.kept, c.failed);
  Answer previews = parse("checker_previews", in.previews, c.failed);
  Answer status = parse("checker_status", in.status, c.failed);
  View view;
  // When the time the page was made does not parse, made stays unset and the ages are left out;
  // the text itself still shows in the header.
  if (auto t = base::ParseRFC3339(in.made)) view.made = *t;
  // Each of these does nothing for an answer that failed, so they need no test here. They must all
  // run before the first part, which reads what they gathered.
  gatherVerdicts(view, verdicts);
  gatherNodes(view, status);
  gatherConflicts(view, previews);

  std::string body;
  // Only a guess that saves regrowing the string; a body that turns out longer is still written in
  // full.
  body.reserve(in.verdicts.text.size() * 2 + in.kept.text.size() + in.previews.text.size() + 4096);
  // The order of these calls is the order on the page. Those that take c fill in its counts, so
  // none of them can move below the header that prints them.
  holdsPart(body, view, status);
  pullsPart(body, view, verdicts, status, c);
  verdictsPart(body, view, verdicts, c);
  statusPart(body, status, view, c);
  previewsPart(body, previews, view, c);
  keptPart(body, kept, view, c);
  triesPart(body, in, view, c);

  std::string out;
  out.reserve(body.size() + kStyle.size() + 2048);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'sha256-" + styleHash() +
         "'; base-uri 'none'; form-action 'none'\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Checker state</title>\n<style>";
  // Nothing may stand between this text and its tags, not even a line end: the browser's hash
  // would then differ from the one in the policy and the styles would be refused.
  out += kStyle;
  out += "</style></head><body>\n<header><h1>Checker state</h1><p class=\"made\">made <time>";
  AppendText(out, in.made);
  out += "</time> &middot; state <code class=\"state-file\">";
  AppendText(out, stateName(in.state));
  out += "</code> &middot; every part is what its tool answered; ages are as of when the page was made</p>"
         "<ul class=\"summary\">";
  std::string states;
  // Only current verdicts are in this map. A state other than the three named gets an empty class
  // and so the plain dim colour, but its number is still shown.
  for (const auto& [state, n] : c.verdictStates) {
    states += states.empty() ? "" : " &middot; ";
    std::string_view cls = state == "pass"      ? "t-pass"
                           : state == "fail"    ? "t-fail"
                           : state == "running" ? "t-running"
                                                : "";
    states += "<span class=\"";
    states += cls;
    states += "\">" + std::to_string(n) + " ";
    AppendText(states, state.empty() ? "(none)" : state);
    states += "</span>";
  }
  // Says "not counted" because the number above it covers current verdicts only. With no current
  // verdict this line stands alone and needs no break before it.
  if (c.stale > 0) states += (states.empty() ? "" : "<br>") + plural(c.stale, "stale", "stale") + ", not counted";
  summaryItem(out, "verdicts", "current verdicts", c.current, states);
  summaryItem(out, "pulls", "pull requests", c.pulls, "");
  summaryItem(out, "status", "running steps", c.steps, "");
  summaryItem(out, "previews", "merge previews", c.previews, "");
  summaryItem(out, "kept", "kept verdicts", c.kept, "");
  summaryItem(out, "tries", "tries", c.tries, "");
  // Takes in failed tool answers, a failed listing of the tries and each try that could not be
  // read; with none of these the item is left out.
  if (c.failed > 0) {
    out += "<li class=\"failure\"><b>" + std::to_string(c.failed) +
           "</b>failed<span class=\"sub\"><br>shown where they stand</span></li>";
  }
  out += "</ul></header>\n<main>";
  out += body;
  out += "</main></body></html>\n";
  // Copied out last, when the parts have added everything; a caller that does not want the counts
  // passes null.
  if (counts) *counts = c;
  return out;
}

}  // namespace devhost
