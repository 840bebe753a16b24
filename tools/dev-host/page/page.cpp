#include "page/page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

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

constexpr std::string_view kStyle = R"(
:root { color-scheme: light; --ink: #1f2328; --dim: #656d76; --line: #d0d7de; --bg: #f6f8fa;
  --pass: #1a7f37; --pass-bg: #dafbe1; --fail: #cf222e; --fail-bg: #ffebe9;
  --run: #9a6700; --run-bg: #fff8c5; --wait: #0969da; --wait-bg: #ddf4ff; }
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
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 5px 8px; border-bottom: 1px solid var(--line); }
th { font-weight: 600; color: var(--dim); font-size: 12px; }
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
.note { color: var(--dim); font-style: italic; }
.failure { color: var(--fail); background: var(--fail-bg); border: 1px solid var(--fail); border-radius: 6px; padding: 6px 10px; }
dl.fields { margin: 0; display: grid; grid-template-columns: max-content 1fr; gap: 1px 10px; }
dl.fields dt { color: var(--dim); }
dl.fields dd { margin: 0; }
.esc { color: #8250df; background: #fbefff; border: 1px solid #d8b9ff; border-radius: 3px; padding: 0 2px;
  font: 11px ui-monospace, "DejaVu Sans Mono", monospace; }
.bad { color: var(--fail); background: var(--fail-bg); border: 1px solid var(--fail); border-radius: 3px; padding: 0 2px; }
svg.bar { display: block; }
svg.bar .capacity { fill: #eaeef2; stroke: #8c959f; }
svg.bar .running { fill: #2da44e; }
svg.bar .running.full { fill: var(--fail); }
.plans { margin: 6px 0; }
ul.notes { margin: 6px 0; padding-left: 20px; }
)";

// The page's policy: nothing loads and nothing runs; the one style block is allowed by its hash.
std::string styleHash() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(kStyle.data(), kStyle.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
  return std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(len));
}

std::string textOf(json::Value obj, std::string_view name) {
  auto v = obj.find(name);
  return v && v->isString() ? v->str() : std::string();
}

// A member shown as a person reads it: a text as itself, anything else as its JSON.
std::string shown(json::Value v) { return v.isString() ? v.str() : v.raw().bytes; }

void text(std::string& out, std::string_view s) { AppendText(out, s); }

// The state as a colour and a word; the colour comes from a fixed set, never from the record.
void badge(std::string& out, std::string_view state) {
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
  bool hex = std::all_of(h.begin(), h.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (hex && h.size() > 14) {
    text(out, h.substr(0, 12));
    out += "&hellip;";
  } else {
    text(out, h);
  }
  out += "</code>";
}

// The members of an object, a row each; anything else as its JSON.
void fields(std::string& out, json::Value v) {
  if (!v.isObject()) {
    out += "<code>";
    text(out, v.raw().bytes);
    out += "</code>";
    return;
  }
  out += "<dl class=\"fields\">";
  for (json::Value k : v.keys()) {
    out += "<dt>";
    text(out, k.str());
    out += "</dt><dd><code>";
    text(out, shown(k.memberValue()));
    out += "</code></dd>";
  }
  out += "</dl>";
}

void failure(std::string& out, std::string_view tool, std::string_view message) {
  out += "<p class=\"failure\"><b>";
  text(out, tool);
  out += "</b> failed: ";
  text(out, message);
  out += "</p>";
}

// The answer of a tool as a document, or the failure it shows in its part.
std::optional<json::Document> answer(std::string& out, std::string_view tool, const ToolAnswer& a, size_t& failed) {
  if (a.failed) {
    ++failed;
    failure(out, tool, a.text);
    return std::nullopt;
  }
  auto doc = json::Parse(a.text);
  if (!doc || !doc->root().isObject()) {
    ++failed;
    failure(out, tool, "its answer is not a JSON object: " + a.text);
    return std::nullopt;
  }
  return std::move(*doc);
}

void sectionStart(std::string& out, std::string_view id, std::string_view title) {
  out += "<section id=\"";
  out += id;
  out += "\" data-part=\"";
  out += id;
  out += "\"><h2>";
  out += title;
  out += "</h2>";
}

// Opens a part and gives its tool's answer; none when the part shows the tool's failure instead,
// and is closed.
std::optional<json::Document> openPart(std::string& out, std::string_view id, std::string_view title,
                                       std::string_view tool, const ToolAnswer& a, size_t& failed) {
  sectionStart(out, id, title);
  auto doc = answer(out, tool, a, failed);
  if (!doc) out += "</section>";
  return doc;
}

// Rows under a fold: open when few, closed when many.
void foldStart(std::string& out, size_t rows, std::string_view what) {
  out += rows > kOpenRows ? "<details>" : "<details open>";
  out += "<summary>";
  out += std::to_string(rows);
  out += ' ';
  out += what;
  out += "</summary>";
}

// A table of rows under a fold, up to its body; tableEnd closes both.
void tableStart(std::string& out, size_t rows, std::string_view one, std::string_view many,
                std::initializer_list<std::string_view> heads) {
  foldStart(out, rows, rows == 1 ? one : many);
  out += "<table><thead><tr>";
  for (std::string_view h : heads) {
    out += "<th>";
    out += h;
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
}
void tableEnd(std::string& out) { out += "</tbody></table></details>"; }

// ---- verdicts ----

struct Group {
  std::string name;
  std::vector<json::Value> rows;
  std::map<std::string, size_t> states;
};

void verdictRow(std::string& out, json::Value row) {
  json::Value verdict;
  if (auto v = row.find("verdict")) verdict = *v;
  std::string key = textOf(row, "key");
  std::string heads = verdict.isObject() ? textOf(verdict, "heads") : "";
  if (heads.empty()) {
    if (auto k = wirl::delivery::ParseCheckerVerdictKey(key)) heads = k->HeadsHash;
  }
  out += "<tr class=\"verdict\"><td>";
  badge(out, verdict.isObject() ? textOf(verdict, "state") : "");
  out += "</td><td><code class=\"h\" title=\"";
  AppendAttr(out, key);
  out += "\">";
  text(out, heads.empty() ? key : heads);
  out += "</code></td><td>";
  if (auto reports = row.find("reports"); reports && reports->isObject()) {
    out += "<ul class=\"reports\">";
    for (json::Value k : reports->keys()) {
      out += "<li class=\"report\"><span class=\"pull\">";
      text(out, k.str());
      out += "</span><code>";
      text(out, shown(k.memberValue()));
      out += "</code></li>";
    }
    out += "</ul>";
  }
  if (std::string note = textOf(row, "note"); !note.empty()) {
    out += "<p class=\"note\">";
    text(out, note);
    out += "</p>";
  }
  out += "</td></tr>";
}

void verdictsPart(std::string& out, const ToolAnswer& a, PageCounts& c) {
  auto doc = openPart(out, "verdicts", "Verdicts by group", "checker_verdicts", a, c.failed);
  if (!doc) return;
  std::vector<Group> groups;
  std::map<std::string, size_t> at;
  size_t rows = 0;
  if (auto list = doc->root().find("verdicts"); list && list->isArray()) {
    for (json::Value row : list->elements()) {
      std::string key = textOf(row, "key");
      std::string name;
      if (auto k = wirl::delivery::ParseCheckerVerdictKey(key)) {
        name = k->Group;
      } else if (auto v = row.find("verdict"); v && v->isObject()) {
        name = textOf(*v, "group");
      }
      auto [it, fresh] = at.try_emplace(name, groups.size());
      if (fresh) groups.push_back(Group{name, {}, {}});
      Group& g = groups[it->second];
      g.rows.push_back(row);
      std::string state;
      if (auto v = row.find("verdict"); v && v->isObject()) state = textOf(*v, "state");
      ++g.states[state];
      ++c.verdictStates[state];
      ++rows;
    }
  }
  c.verdicts = rows;
  if (rows == 0) {
    out += "<p class=\"note\">no verdict is stored</p></section>";
    return;
  }
  foldStart(out, rows, rows == 1 ? "verdict" : "verdicts");
  for (const Group& g : groups) {
    out += g.rows.size() > kOpenRows || rows > kOpenRows ? "<details class=\"group\">"
                                                         : "<details class=\"group\" open>";
    out += "<summary><h3>";
    text(out, g.name.empty() ? "(no group)" : g.name);
    out += "</h3> ";
    for (const auto& [state, n] : g.states) {
      badge(out, state);
      out += n > 1 ? " &times;" + std::to_string(n) + " " : " ";
    }
    out += "</summary><table><thead><tr><th>state</th><th>heads</th><th>reports</th></tr></thead><tbody>";
    for (json::Value row : g.rows) verdictRow(out, row);
    out += "</tbody></table></details>";
  }
  out += "</details></section>";
}

// ---- kept verdicts and previews ----

void keptPart(std::string& out, const ToolAnswer& a, PageCounts& c) {
  auto doc = openPart(out, "kept", "Kept verdicts", "checker_kept", a, c.failed);
  if (!doc) return;
  auto kept = doc->root().find("kept");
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
    if (auto parts = wirl::delivery::ParseKeptKey(key)) {
      text(out, parts->Level);
      out += "</td><td>";
      hash(out, parts->Digest);
    } else {
      out += "</td><td>";
      hash(out, key);
    }
    out += "</td><td>";
    fields(out, k.memberValue());
    out += "</td></tr>";
  }
  tableEnd(out);
  out += "</section>";
}

void previewsPart(std::string& out, const ToolAnswer& a, PageCounts& c) {
  auto doc = openPart(out, "previews", "Merge previews", "checker_previews", a, c.failed);
  if (!doc) return;
  auto list = doc->root().find("previews");
  size_t rows = list && list->isArray() ? list->size() : 0;
  c.previews = rows;
  if (rows == 0) {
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
      json::Value preview;
      if (auto p = row.find("preview")) preview = *p;
      fields(out, preview);
      out += "</td></tr>";
    }
    tableEnd(out);
  }
  if (auto bad = doc->root().find("unreadable"); bad && bad->isArray() && bad->size() > 0) {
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

std::map<std::string, long long> counts(json::Value obj) {
  std::map<std::string, long long> m;
  if (!obj.isObject()) return m;
  for (json::Value k : obj.keys()) {
    json::Value v = k.memberValue();
    m[k.str()] = v.isNumber() ? static_cast<long long>(v.toDouble()) : 0;
  }
  return m;
}

// Each node's capacity as an outlined track and its running steps as a bar over it, all on one
// scale, so that lengths compare across nodes.
void nodeBars(std::string& out, json::Value status) {
  json::Value none;
  auto capacity = counts(status.find("capacity").value_or(none));
  auto running = counts(status.find("running_by_node").value_or(none));
  long long perNode = 1;
  if (auto d = status.find("default_per_node"); d && d->isNumber()) perNode = static_cast<long long>(d->toDouble());
  std::map<std::string, std::pair<long long, long long>> nodes;  // capacity, running
  for (const auto& [n, cap] : capacity) nodes[n] = {cap, 0};
  for (const auto& [n, r] : running) {
    auto [it, fresh] = nodes.try_emplace(n, perNode, 0);
    it->second.second = r;
  }
  if (nodes.empty()) {
    out += "<p class=\"note\">no node is named by the capacity setting or runs a step</p>";
    return;
  }
  long long most = 1;
  for (const auto& [n, cr] : nodes) most = std::max({most, cr.first, cr.second});
  // Whole pixels per step, so that a length is exactly its count times the unit.
  long long unit = std::max(1LL, std::min(48LL, 480 / most));
  out += "<table class=\"nodes\"><thead><tr><th>node</th><th>running of capacity</th><th></th></tr></thead><tbody>";
  for (const auto& [n, cr] : nodes) {
    auto [cap, run] = cr;
    bool named = capacity.contains(n);
    long long w = unit * std::max(cap, run);
    out += "<tr class=\"node\"><td><code>";
    text(out, n);
    out += "</code></td><td><svg class=\"bar\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w + 2) +
           "\" height=\"18\" role=\"img\" data-unit=\"" + std::to_string(unit) + "\"><title>";
    text(out, n);
    out += ": " + std::to_string(run) + " running of " + std::to_string(cap) + "</title>";
    out += "<rect class=\"capacity\" x=\"0.5\" y=\"0.5\" height=\"17\" width=\"" + std::to_string(unit * cap) + "\"/>";
    out += std::string("<rect class=\"running") + (run >= cap && run > 0 ? " full" : "") +
           "\" x=\"0.5\" y=\"3.5\" height=\"11\" width=\"" + std::to_string(unit * run) + "\"/></svg></td><td>";
    out += std::to_string(run) + " running of " + std::to_string(cap);
    if (!named) out += " <span class=\"note\">(the default per node)</span>";
    out += "</td></tr>";
  }
  out += "</tbody></table>";
}

void statusPart(std::string& out, const ToolAnswer& a, PageCounts& c) {
  auto doc = openPart(out, "status", "What holds the checker back", "checker_status", a, c.failed);
  if (!doc) return;
  json::Value st = doc->root();
  nodeBars(out, st);
  if (std::string note = textOf(st, "capacity_note"); !note.empty()) {
    out += "<p class=\"note\">";
    text(out, note);
    out += "</p>";
  }
  out += "<p class=\"plans\"><b>Plans in their build phase:</b> ";
  if (auto plans = st.find("plans_building"); plans && plans->isObject()) {
    auto readable = plans->find("readable");
    auto holds = plans->find("holds");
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
      out += "none &mdash; nothing holds the checker";
    }
  }
  out += "</p>";

  size_t steps = 0;
  if (auto list = st.find("running_steps"); list && list->isArray()) steps = list->size();
  c.steps = steps;
  out += "<h3>Running steps</h3>";
  if (steps == 0) {
    out += "<p class=\"note\">no step runs</p>";
  } else {
    tableStart(out, steps, "step", "steps", {"module", "node", "id", "tool", "since"});
    for (json::Value s : st.find("running_steps")->elements()) {
      out += "<tr class=\"step\">";
      for (std::string_view m : {"module", "node", "id", "tool", "since"}) {
        out += "<td>";
        text(out, textOf(s, m));
        out += "</td>";
      }
      out += "</tr>";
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

void tryRow(std::string& out, const std::string& id, const ToolAnswer& a, size_t& failed) {
  out += "<tr class=\"try\"><td><code class=\"h\">";
  text(out, id);
  out += "</code></td>";
  std::optional<json::Document> doc;
  if (!a.failed) {
    if (auto d = json::Parse(a.text); d && d->root().isObject()) doc = std::move(*d);
  }
  if (!doc) {
    ++failed;
    out += "<td colspan=\"6\">";
    failure(out, "checker_try_read", a.failed ? a.text : "its answer is not a JSON object: " + a.text);
    out += "</td></tr>";
    return;
  }
  json::Value t = doc->root();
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
  out += "</td><td><code class=\"h\">";
  text(out, textOf(t, "asked"));
  out += "</code>";
  out += "</td><td>";
  text(out, textOf(t, "said"));
  // What else the record holds, as stored: the tests asked for, the time taken, what failed.
  bool more = false;
  for (json::Value k : t.keys()) {
    std::string name = k.str();
    if (name == "v" || name == "id" || name == "state" || name == "repository" || name == "head" || name == "trunk" ||
        name == "branch" || name == "asked" || name == "said")
      continue;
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

void triesPart(std::string& out, const PageInput& in, PageCounts& c) {
  sectionStart(out, "tries", "Tries");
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
  tableStart(out, in.tries.size(), "try", "tries",
             {"id", "state", "repository", "head", "trunk", "asked", "what it said"});
  for (const auto& [id, a] : in.tries) tryRow(out, id, a, c.failed);
  tableEnd(out);
  out += "</section>";
}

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

}  // namespace

std::string WritePage(const PageInput& in, PageCounts* counts) {
  PageCounts c;
  std::string body;
  body.reserve(in.verdicts.text.size() + in.kept.text.size() + in.previews.text.size() + 4096);
  verdictsPart(body, in.verdicts, c);
  keptPart(body, in.kept, c);
  previewsPart(body, in.previews, c);
  statusPart(body, in.status, c);
  triesPart(body, in, c);

  std::string out;
  out.reserve(body.size() + kStyle.size() + 2048);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'sha256-" + styleHash() +
         "'; base-uri 'none'; form-action 'none'\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Checker state</title>\n<style>";
  out += kStyle;
  out += "</style></head><body>\n<header><h1>Checker state</h1><p class=\"made\">made <time>";
  AppendText(out, in.made);
  out += "</time> &middot; state <code class=\"state-file\">";
  AppendText(out, in.state);
  out += "</code> &middot; every part is what its tool answered</p><ul class=\"summary\">";
  std::string states;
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
  summaryItem(out, "verdicts", "verdicts", c.verdicts, states);
  summaryItem(out, "kept", "kept verdicts", c.kept, "");
  summaryItem(out, "previews", "merge previews", c.previews, "");
  summaryItem(out, "status", "running steps", c.steps, "");
  summaryItem(out, "tries", "tries", c.tries, "");
  if (c.failed > 0) {
    out += "<li class=\"failure\"><b>" + std::to_string(c.failed) +
           "</b>failed<span class=\"sub\"><br>shown where they stand</span></li>";
  }
  out += "</ul></header>\n<main>";
  out += body;
  out += "</main></body></html>\n";
  if (counts) *counts = c;
  return out;
}

}  // namespace devhost
