// Every answer of the views written with each member set, and with only what is always written,
// held to bytes spelled out from the answers' definitions rather than from the writer: a key
// misspelled, reordered, or left out when it should be written fails here. (The try record is
// held to its bytes in try_test.)
#include <gtest/gtest.h>

#include <string>

#include "check/read.h"
#include "json/held.h"
#include "support/memory.h"

namespace check {
namespace {

json::Held held(const std::string& text) {
  auto h = json::Hold(text);
  EXPECT_TRUE(h) << text;
  return h ? *h : json::Held{};
}

Status fullStatus() {
  Status s;
  s.Capacity = {{"n1", 2}};
  s.CapacityNote = "why";
  s.PlansBuilding = {true, std::vector<std::string>{"p1"}, true};
  s.Running = {{"wirl-build-go", "n1", "s1", "go-test", "2025-03-26T09:05:07Z"}};
  s.RunningByNode = {{"n1", 1}};
  s.Unjudged = {"main"};
  s.Notes = {"held"};
  return s;
}

// The previews answer as the tool writes it, row by row from the bucket.
std::string streamedPreviews(memory::Memory& mem) {
  json::Writer w;
  auto st = WritePreviews(w, mem.reader(), "", "");
  return st ? w.take() : "error: " + st.error().text();
}

TEST(AnswerBytes, each_key_as_the_answer_defines_it) {
  memory::Memory none;
  memory::Memory some;
  some[memory::kPreviews].values["acme/api.4f2a9c01.9b1d0733"] = R"({"merge":"m1"})";
  some[memory::kPreviews].values["noslash"] = "1";
  const std::string preview =
      R"({"key":"acme/api.4f2a9c01.9b1d0733","repository":"acme/api","head":"4f2a9c01","trunk":"9b1d0733",)"
      R"("preview":{"merge":"m1"}})";

  struct Row {
    const char* answer;
    std::string written;
    std::string want;
  } rows[] = {
      {"verdict row", json::Encode(VerdictRead{"main.3f9a0c12b7de", held(R"({"v":1})"), {{"acme/api#17", "r"}}, "n"}),
       R"({"key":"main.3f9a0c12b7de","verdict":{"v":1},"reports":{"acme/api#17":"r"},"note":"n"})"},
      {"verdict row without a verdict", json::Encode(VerdictRead{"k", {}, {}, ""}), R"({"key":"k","verdict":null})"},
      {"preview row",
       json::Encode(
           PreviewRead{"acme/api.4f2a9c01.9b1d0733", "acme/api", "4f2a9c01", "9b1d0733", held(R"({"merge":"m1"})")}),
       preview},
      {"previews", json::Encode(PreviewsRead{{}, {"noslash"}}), R"({"previews":[],"unreadable":["noslash"]})"},
      {"previews, none unreadable", json::Encode(PreviewsRead{}), R"({"previews":[],"unreadable":null})"},
      {"previews as streamed", streamedPreviews(some), R"({"previews":[)" + preview + R"(],"unreadable":["noslash"]})"},
      {"previews as streamed, none", streamedPreviews(none), R"({"previews":[],"unreadable":null})"},
      {"running step", json::Encode(RunningStep{"wirl-build-go", "n1", "s1", "go-test", "2025-03-26T09:05:07Z"}),
       R"({"module":"wirl-build-go","node":"n1","id":"s1","tool":"go-test","since":"2025-03-26T09:05:07Z"})"},
      {"running step without a start", json::Encode(RunningStep{"m", "n", "i", "t", ""}),
       R"({"module":"m","node":"n","id":"i","tool":"t"})"},
      {"plans not listed", json::Encode(PlansBuilding{}), R"({"readable":false,"keys":null,"holds":false})"},
      {"status", json::Encode(fullStatus()),
       R"({"capacity":{"n1":2},"capacity_note":"why","default_per_node":1,)"
       R"("plans_building":{"readable":true,"keys":["p1"],"holds":true},)"
       R"("running_steps":[{"module":"wirl-build-go","node":"n1","id":"s1","tool":"go-test",)"
       R"("since":"2025-03-26T09:05:07Z"}],"running_by_node":{"n1":1},"unjudged_candidates":["main"],)"
       R"("notes":["held"]})"},
      {"status, always written only", json::Encode(Status{}),
       R"({"capacity":{},"default_per_node":1,"plans_building":{"readable":false,"keys":null,"holds":false},)"
       R"("running_steps":[],"running_by_node":{},"unjudged_candidates":[]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.want) << row.answer;
}

}  // namespace
}  // namespace check
