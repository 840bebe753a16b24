/*
 * Gathers lines under one mutex and lets one thread at a time write them to the transport. Both
 * forms of say() go through add(), which waits for room, queues the text and either leaves it to
 * the thread that set writing_ or to a release, or runs drain() itself. The first failure stays in
 * why_, and from then on add() refuses lines.
 */
#include "wirl-sdk/stdio/output.h"

#include <utility>

#include "base/text.h"

namespace wirl::stdio::detail {

bool Output::say(std::string line) {
  line.push_back('\n');
  size_t bytes = line.size();
  return add(&line, 1, bytes);
}

bool Output::say(std::vector<std::string> pieces) {
  pieces.emplace_back("\n");
  size_t bytes = 0;
  for (const std::string& p : pieces) bytes += p.size();
  return add(pieces.data(), pieces.size(), bytes);
}

bool Output::add(std::string* lines, size_t count, size_t bytes) {
  std::unique_lock lock(mu_);
  // A line larger than the bound still goes, alone. Lines gathered under a hold are written
  // when they fill the bound, rather than wait for a release that would wait for room itself.
  for (;;) {
    if (why_) return false;
    // With a bound of 100 and 80 bytes unwritten, a line of 30 waits and one of 20 goes.
    if (unwritten_ == 0 || unwritten_ + bytes <= most_) break;
    if (!writing_ && !gathered_.empty()) {
      writing_ = true;
      (void)drain(lock);
      continue;
    }
    room_.wait(lock);
  }
  for (size_t i = 0; i < count; i++) gathered_.push_back(std::move(lines[i]));
  unwritten_ += bytes;
  if (writing_ || held_ > 0) return true;  // the writing thread, or the last release, writes it
  writing_ = true;
  return drain(lock);
}

void Output::hold() {
  std::lock_guard lock(mu_);
  held_++;
}

void Output::release() {
  std::unique_lock lock(mu_);
  if (--held_ > 0 || writing_ || gathered_.empty() || why_) return;
  writing_ = true;
  (void)drain(lock);
}

bool Output::drain(std::unique_lock<std::mutex>& lock) {
  while (!gathered_.empty() && !why_) {
    // batch_ is empty here, so the swap leaves gathered_ ready for lines said while the lock is
    // dropped for the write.
    batch_.swap(gathered_);
    size_t bytes = 0;
    for (const std::string& p : batch_) bytes += p.size();
    progress_ = Clock::now();
    lock.unlock();
    auto st = transport_.Write(batch_);
    lock.lock();
    batch_.clear();
    // Taken off only after the write, so bytes on their way still count against the bound.
    unwritten_ -= bytes;
    progress_ = Clock::now();
    // Woken threads need the lock, so after a failed write they find why_ already set and return
    // false.
    room_.notify_all();
    if (!st) {
      writing_ = false;
      if (why_) return false;  // given up meanwhile: that failure was told
      why_ = base::Error(base::Sprintf("the output to the runtime failed: %s", {st.error().text()}));
      gathered_.clear();
      unwritten_ = 0;
      base::Error why = *why_;
      lock.unlock();
      if (onFail_) onFail_(why);
      if (onProgress_) onProgress_();
      lock.lock();
      return false;
    }
    if (onProgress_) {
      lock.unlock();
      onProgress_();
      lock.lock();
    }
  }
  writing_ = false;
  return !why_;
}

bool Output::idle(Clock::time_point* lastProgress) {
  std::lock_guard lock(mu_);
  if (lastProgress) *lastProgress = progress_;
  // A failed output counts as idle even while a write is still on its way.
  return why_ || (!writing_ && gathered_.empty());
}

void Output::giveUp(const char* why) {
  base::Error error("");
  {
    std::lock_guard lock(mu_);
    // The first failure wins, so onFail_ is not called a second time.
    if (why_) return;
    why_ = base::Error(base::Sprintf("the output to the runtime failed: %s", {std::string_view(why)}));
    error = *why_;
    gathered_.clear();
    room_.notify_all();
  }
  if (onFail_) onFail_(error);
}

std::optional<base::Error> Output::failure() {
  std::lock_guard lock(mu_);
  return why_;
}

}  // namespace wirl::stdio::detail
