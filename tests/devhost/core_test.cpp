// The answering code and the store as a library, the way tests and benchmarks use it as their
// host: its options (key order, faults) and a write that waits out another holder of the file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "state/answer.h"
#include "state/store.h"

namespace devhost {
namespace {

StateRequest request(std::string_view line) {
  auto r = ReadStateRequest(line);
  EXPECT_TRUE(r) << line;
  return r ? *r : StateRequest{};
}

TEST(DevHostCore, options_order_keys_and_inject_faults) {
  auto store = Store::Open("");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Load(R"({"b":{"k1":1,"k2":2,"k3":3},"c":{"k1":1}})"));
  AnswerOptions opts;
  opts.descendingKeys = true;
  opts.faults = {{"wirl/state.get", "b", "k2", -32000, "the disk is gone"}, {"wirl/state.keys", "c", "", 0, ""}};
  Answerer a(std::move(*store), opts);
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"method":"wirl/state.keys","params":{"state":"b"}})",
       R"({"id":1,"jsonrpc":"2.0","result":["k3","k2","k1"]})"
       "\n"},
      {R"({"id":2,"method":"wirl/state.get","params":{"state":"b","key":"k2"}})",
       R"({"error":{"code":-32000,"message":"the disk is gone"},"id":2,"jsonrpc":"2.0"})"
       "\n"},
      {R"({"id":3,"method":"wirl/state.get","params":{"state":"b","key":"k1"}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"key":"k1","revision":1,"value":1}})"
       "\n"},
      // A silent fault: no reply at all, as from a host that never answers.
      {R"({"id":4,"method":"wirl/state.keys","params":{"state":"c"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Answer(request(c.request)), c.reply) << c.request;
}

TEST(DevHostCore, a_write_that_waits_out_another_holder_says_so) {
  std::string path = (std::filesystem::temp_directory_path() / ("devhost-core-" + std::to_string(::getpid()) + ".db"))
                         .string();
  auto store = Store::Open(path, 100);
  ASSERT_TRUE(store) << store.error().text();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto rev = store->Create("b", "k", json::Raw{"1"});
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().text(), "the state database is busy: another host has held the file for more than 100ms");
  // Reads go on while the other writes, and the write goes through once it is done.
  EXPECT_TRUE(store->Keys("b"));
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(store->Create("b", "k", json::Raw{"1"}), 1u);
  store = Store::Open("");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace
}  // namespace devhost
