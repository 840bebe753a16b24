// The line reader on its own, over a pipe and over a file in memory: framing, the "\r" before
// "\n", the bound of a line, lines after a long one, and the wait that gives up.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "wirl-sdk/stdio/reader.h"

namespace {

using wirl::stdio::detail::Line;
using wirl::stdio::detail::LineReader;
using Got = LineReader::Got;

// A descriptor that reads `bytes` and then ends.
int memInput(const std::string& bytes) {
  int fd = ::memfd_create("input", 0);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(base::WriteAll(fd, bytes));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Every line until the end, or the error's text as the last element.
std::vector<std::string> readAll(int fd) {
  LineReader reader(fd);
  std::vector<std::string> out;
  for (;;) {
    Line line;
    auto got = reader.next(line);
    if (!got) {
      out.push_back("error: " + got.error().text());
      return out;
    }
    if (*got == Got::kEnd) return out;
    out.emplace_back(line.text);
  }
}

TEST(LineReader, framing) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"one line", "a\n", {"a"}},
      {"last line without a line end", "a\nb", {"a", "b"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"a CR alone is kept", "a\rb\n", {"a\rb"}},
      {"CR at the very end", "a\r", {"a"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"NUL inside", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = memInput(c.input);
    EXPECT_EQ(readAll(fd), c.lines);
    ::close(fd);
  }
}

// A line of `size` bytes, the line end not counted.
std::string lineOf(size_t size, char fill) { return std::string(size, fill); }

TEST(LineReader, a_line_fits_with_its_line_end_in_16_MiB) {
  constexpr size_t kMax = LineReader::kMaxBuffer;
  struct Case {
    const char* name;
    std::string input;
    bool fits;
  } cases[] = {
      {"16 MiB - 1 and a line end", lineOf(kMax - 1, 'x') + "\n", true},
      {"16 MiB - 1 at the end of the input", lineOf(kMax - 1, 'x'), true},
      {"16 MiB and a line end", lineOf(kMax, 'x') + "\n", false},
      {"16 MiB at the end of the input", lineOf(kMax, 'x'), false},
      {"16 MiB - 1 and CR LF", lineOf(kMax - 1, 'x') + "\r\n", false},
      {"17 MiB", lineOf(kMax + (size_t(1) << 20), 'x') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = memInput(c.input);
    auto lines = readAll(fd);
    ::close(fd);
    ASSERT_EQ(lines.size(), 1u);
    if (c.fits) {
      EXPECT_EQ(lines[0].size(), kMax - 1);
    } else {
      EXPECT_EQ(lines[0], "error: an input line is too long: it does not fit in 16777216 bytes with its line end");
    }
  }
}

TEST(LineReader, lines_after_a_long_line_are_read_from_where_it_ended) {
  // A long line leaves with its buffer; what came behind it moves to the next one.
  std::string longer = lineOf(size_t(3) << 20, 'y');
  int fd = memInput(longer + "\r\nshort\n" + longer + "\nlast");
  LineReader reader(fd);
  std::vector<std::string> got;
  std::vector<bool> kept;
  for (;;) {
    Line line;
    auto r = reader.next(line);
    ASSERT_TRUE(r.has_value());
    if (*r == Got::kEnd) break;
    got.emplace_back(line.text);
    kept.push_back(line.block != nullptr);
  }
  ::close(fd);
  EXPECT_EQ(got, (std::vector<std::string>{longer, "short", longer, "last"}));
  EXPECT_EQ(kept, (std::vector<bool>{true, false, true, false}));
}

TEST(LineReader, over_a_pipe_a_line_begun_waits_for_its_rest) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  LineReader reader(p[0]);
  Line line;
  ASSERT_TRUE(base::WriteAll(p[1], "{\"id\":"));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    base::WriteAll(p[1], "1}\nnext\n");
    ::close(p[1]);
  });
  auto got = reader.next(line);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(*got, Got::kLine);
  EXPECT_EQ(line.text, "{\"id\":1}");
  got = reader.next(line);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Got::kLine);
  EXPECT_EQ(line.text, "next");
  got = reader.next(line);
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Got::kEnd);
  ::close(p[0]);
}

}  // namespace
