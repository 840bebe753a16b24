/*
 * Builds the five tools, each from a name, a description, an input schema and a function that runs
 * per call. That function makes its Reader through readerOf, reads the arguments leniently, asks
 * the Reader, and then either passes an error on or answers with JSON text. Four tools return the
 * finished text; checker_verdicts can also append to the reply while its rows are still arriving.
 * The wiring is captured by value, so the tools may outlive what was passed to Tools.
 */
#include "tools.h"

#include <string>
#include <string_view>

#include "base/text.h"
#include "input.h"

namespace {

using wirl::stdio::Tool;

// One lambda serves both ways of answering: as it stands for a streamed reply, and wrapped by
// Collected where the answer is wanted as one result. A change to the row format therefore reaches
// both.
Tool verdictsTool(const ReaderOf& readerOf) {
  // Each row goes into the answer as it is read, escaped into the reply line where it goes, so
  // that no more than one stored value is held at a time and the answer is held once.
  auto stream = [readerOf](const wirl::stdio::Call& call, json::Value args, wirl::stdio::Answer& out) -> base::Status {
    auto reader = readerOf(call);
    // Backs the view that TextArg returns when the argument holds escapes, so it has to live until
    // Verdicts has returned.
    std::string group;
    out.append("{\"verdicts\":");
    bool any = false;
    // The callback runs once per row and opens the array itself, so the bracket depends on whether
    // a row came: two rows give {"verdicts":[r1,r2]}, none gives {"verdicts":null}.
    auto st = reader->Verdicts(TextArg(args, "group", group), [&](check::VerdictRead&& v) {
      out.append(any ? "," : "[");
      any = true;
      // A row's text is a few kilobytes: room for it at once rather than by doubling.
      json::Writer row;
      row.reserve(4096);
      check::Write(row, v);
      out.append(row.text());
    });
    // Rows read before the failure are already in out and the JSON there is left unclosed, so the
    // returned error is what tells the caller that the answer is not whole.
    if (!st) return base::Fail(st.error());
    out.append(any ? "]}" : "null}");
    return {};
  };
  return Tool{
      "checker_verdicts",
      "The verdicts the checker holds, each as stored under verdicts.<group>.<heads>: its state, "
      "what failed first, the tests run, kept and skipped per level, the time of each part, the "
      "trunk heads it judged against and the composition, with the full report of the status "
      "each pull request carries (the line the forge shows is cut at 140 characters, this is "
      "not). With a group, that group's only. Read-only.",
      Schema({{"group", "string", "the delivery group's branch name"}}),
      wirl::stdio::Collected(stream),
      stream,
  };
}

Tool pullTool(const ReaderOf& readerOf) {
  return Tool{
      "checker_pull",
      "The verdict that judges one pull request and the full report of its status wirl/check; "
      "for an hq pull request, that hq is judged by merge-check until issue 1296. Read-only.",
      Schema({{"number", "integer", "the pull request's number"}, {"repository", "string", "<owner>/<name>"}},
             {"repository", "number"}),
      [readerOf](const wirl::stdio::Call& call, json::Value args) -> base::Result<std::string> {
        auto reader = readerOf(call);
        std::string repository;
        // A missing repository asks for the empty name and a missing number for pull request 0;
        // neither is refused here, so the Reader's answer decides. A number of 12.9 asks for 12.
        auto row = reader->Pull(TextArg(args, "repository", repository), IntegerArg(args, "number"));
        if (!row) return base::Fail(row.error());
        return json::Encode(*row);
      },
  };
}

// Level and digest each get a scratch string of their own: with a shared one, decoding the second
// argument would overwrite the bytes the first view points to.
Tool keptTool(const ReaderOf& readerOf) {
  return Tool{
      "checker_kept",
      "The kept verdicts of passing packages, each as stored under kept.<level>.<digest>: the "
      "package, its tests, the time they took, the toolchain and when it was kept. With a level, "
      "that level's; with a level and a digest, that one. Read-only.",
      Schema({{"digest", "string", "the package's digest, with a level"},
              {"level", "string", "the level", {"unit", "integration"}}}),
      [readerOf](const wirl::stdio::Call& call, json::Value args) -> base::Result<std::string> {
        auto reader = readerOf(call);
        std::string level, digest;
        json::Writer w;
        // The writer places the commas, and a value written right after key() gets none. With no
        // entries the answer is {"kept":{}}, an empty object and not null.
        w.beginObject().key("kept").beginObject();
        // In key order, each key once: the table as written, one stored value held at a time.
        auto st = reader->Kept(TextArg(args, "level", level), TextArg(args, "digest", digest),
                               [&](std::string&& key, json::Held&& value) { json::Write(w.key(key), value); });
        // The half-written text goes away with the writer, so a failed read never yields part of a
        // table.
        if (!st) return base::Fail(st.error());
        w.endObject().endObject();
        return w.take();
      },
  };
}

Tool previewsTool(const ReaderOf& readerOf) {
  return Tool{
      "checker_previews",
      "The merge previews the checker holds, each as stored under "
      "previews.<repository>.<head>.<trunk>: the merge commit, per module directory its tree, "
      "manifest digest and lock hashes, or the files in conflict. With a repository, that "
      "repository's; with a head (7 or more characters) only that head's. Keys that are no "
      "preview key are listed as unreadable. Read-only.",
      Schema({{"head", "string", "a pull request head commit, or a prefix of at least 7 characters"},
              {"repository", "string", "<owner>/<name>"}}),
      [readerOf](const wirl::stdio::Call& call, json::Value args) -> base::Result<std::string> {
        auto reader = readerOf(call);
        std::string repository;
        std::string head = TextArg(args, "head");
        // An empty head means no filter and passes, as does a head of another JSON type, which
        // reads as empty. The length is counted in bytes: "abc123" is refused, "abc1234" is taken.
        // The check comes before any preview is read.
        if (!head.empty() && head.size() < 7)
          return base::Fail(base::Sprintf("the head %q is too short: give at least 7 characters", {head}));
        json::Writer w;
        auto st = check::WritePreviews(w, *reader, TextArg(args, "repository", repository), head);
        if (!st) return base::Fail(st.error());
        return w.take();
      },
  };
}

// Takes no arguments: the schema is empty and whatever a call sends is ignored.
Tool statusTool(const ReaderOf& readerOf) {
  return Tool{
      "checker_status",
      "What holds the checker back and what runs: the capacity per node (the setting, the "
      "default one step per node), whether the controller's delivery plans in their build phase "
      "hold a key (no new check starts while one does), the steps in flight on the build modules "
      "by node, and the candidates without a verdict for their heads. The steps the checker "
      "holds waiting for a place are in its process, not in a bucket, and the answer says so. "
      "Read-only.",
      Schema({}),
      [readerOf](const wirl::stdio::Call& call, json::Value) -> base::Result<std::string> {
        auto reader = readerOf(call);
        auto st = reader->Status();
        if (!st) return base::Fail(st.error());
        return json::Encode(*st);
      },
  };
}

}  // namespace

// The order of this list is the catalogue order that tools.h promises.
std::vector<Tool> Tools(const ReaderOf& readerOf) {
  return {verdictsTool(readerOf), pullTool(readerOf), keptTool(readerOf), previewsTool(readerOf), statusTool(readerOf)};
}

// The Reader is copied once and that copy is shared by all five tools and every call, whatever the
// call's context; it is const, so no tool can alter it for another.
std::vector<Tool> Tools(const check::Reader& reader) {
  auto shared = std::make_shared<const check::Reader>(reader);
  return Tools([shared](const wirl::stdio::Call&) { return shared; });
}
