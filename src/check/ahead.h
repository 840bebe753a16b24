// Reading a sorted listing ahead: the gets of the keys are issued in key order on a few threads
// of the listing's own, at most a window of them in flight, and their results are handed to the
// caller in key order on the caller's thread. Each get is a host round trip and the host serves
// many at once, so a listing of n keys takes about n / window round trips instead of n, while the
// caller sees exactly what reading one key at a time gives (same results, same order, same first
// failure) when the state does not change meanwhile.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace check {

// The window of the program's listings: enough to hide a slow host's round trip behind the others,
// few enough that a listing holds a bounded share of the host's requests and of the threads.
inline constexpr size_t kReadAhead = 64;

namespace ahead_detail {

// What the readers and the consumer of one listing share, under mu.
template <class T>
struct Shared {
  Shared(size_t keys, size_t width) : n(keys), window(width) { slots.resize(width); }

  const size_t n;
  const size_t window;
  std::mutex mu;
  std::condition_variable ready;  // the consumer waits for the slot of `used`
  std::condition_variable room;   // readers wait for an index within the window
  std::vector<std::optional<T>> slots;
  size_t next = 0;  // the next index to read
  size_t used = 0;  // the results handed to use so far
  bool stop = false;
  std::exception_ptr thrown;  // the first exception of a read
};

// One reader: takes the next index within the window, reads it unlocked and fills its slot,
// until the keys run out or the listing stops. A read that throws stops the listing.
template <class T, class Read>
void readInWindow(Shared<T>& sh, Read& read) {
  std::unique_lock lock(sh.mu);
  for (;;) {
    sh.room.wait(lock, [&] { return sh.stop || sh.next >= sh.n || sh.next < sh.used + sh.window; });
    if (sh.stop || sh.next >= sh.n) return;
    size_t i = sh.next++;
    lock.unlock();
    std::optional<T> result;
    std::exception_ptr thrown;
    try {
      result.emplace(read(i));
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (thrown) {
      if (!sh.thrown) sh.thrown = thrown;
      sh.stop = true;
      sh.ready.notify_one();
      sh.room.notify_all();
      return;
    }
    // The slot is free: index i - window was used before i could be taken.
    sh.slots[i % sh.window] = std::move(result);
    if (i == sh.used) sh.ready.notify_one();
  }
}

// The consumer: hands each result to use in index order as its slot fills, freeing the slot for
// the readers, until use says stop, every index is used, or a read threw.
template <class T, class Use>
void useInOrder(Shared<T>& sh, Use& use) {
  for (size_t i = 0; i < sh.n; ++i) {
    std::unique_lock lock(sh.mu);
    std::optional<T>& slot = sh.slots[i % sh.window];
    sh.ready.wait(lock, [&] { return slot.has_value() || sh.thrown; });
    if (!slot) return;  // a read threw: the caller rethrows it
    T result = std::move(*slot);
    slot.reset();
    ++sh.used;
    lock.unlock();
    sh.room.notify_one();
    if (!use(i, std::move(result))) return;
  }
}

}  // namespace ahead_detail

// Calls read(i) for every i in [0, n) and use(i, result) in ascending order of i, on the calling
// thread. With window > 1 the reads run on up to `window` threads, never more than `window` ahead
// of the last result used. use returns false to stop: nothing more is used, no read is started
// after that, and the reads in flight are waited for before ReadAhead returns. With window <= 1,
// n <= 1, or when no thread can be started, everything runs inline, one read at a time.
// read must be safe to call from several threads at once. An exception of read (an allocation
// that fails, say) or of use stops the listing and is rethrown on the calling thread once every
// reader has ended, so that it fails the call that listed and nothing else.
template <class T, class Read, class Use>
void ReadAhead(size_t n, size_t window, Read&& read, Use&& use) {
  window = std::min(window, n);
  auto oneAtATime = [&] {
    for (size_t i = 0; i < n; ++i)
      if (!use(i, read(i))) return;
  };
  if (window <= 1) return oneAtATime();

  ahead_detail::Shared<T> sh(n, window);
  std::vector<std::thread> threads;
  threads.reserve(window);
  for (size_t t = 0; t < window; ++t) {
    try {
      threads.emplace_back([&] { ahead_detail::readInWindow(sh, read); });
    } catch (const std::system_error&) {
      break;  // fewer readers, or none: then inline below
    }
  }
  if (threads.empty()) return oneAtATime();

  auto finish = [&] {
    {
      std::lock_guard lock(sh.mu);
      sh.stop = true;
    }
    sh.room.notify_all();
    for (auto& t : threads) t.join();
  };
  try {
    ahead_detail::useInOrder(sh, use);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (sh.thrown) std::rethrow_exception(sh.thrown);
}

}  // namespace check
