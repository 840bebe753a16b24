// The string scan that the reader and the writer's compaction share: where the run of plain
// bytes of a string ends. Inline, since it is where a long line spends its bytes.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json::detail {

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the first byte at or after `i` that is '"', '\\' or a control character, and ORs
// every byte before it into *seen (so that its high bit tells whether any was above 0x7F).
// Sixteen bytes at a time (eight without SSE2), since strings are where a long line spends its
// bytes.
inline size_t scanString(const char* s, size_t i, size_t n, uint64_t* seen) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  uint64_t acc = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time where the target has SSE2 (every x86-64).
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  unsigned high = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    unsigned hits = unsigned(_mm_movemask_epi8(stop)), wide = unsigned(_mm_movemask_epi8(x));
    if (hits != 0) {
      unsigned k = unsigned(__builtin_ctz(hits));
      if ((high | (wide & ((1u << k) - 1))) != 0) *seen |= 0x80;
      return i + k;
    }
    high |= wide;
  }
  if (high != 0) acc |= 0x80;
#endif
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
    uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x)) & highs;
    if (hit != 0) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      // A borrow can mark bytes after a hit, never before one: the lowest mark is the first hit.
      unsigned k = unsigned(__builtin_ctzll(hit)) >> 3;
      if (k > 0) acc |= x & ((uint64_t(1) << (8 * k)) - 1);
      *seen |= acc;
      return i + k;
#else
      break;
#endif
    }
    acc |= x;
    i += 8;
  }
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    acc |= c;
    ++i;
  }
  *seen |= acc;
  return i;
}

}  // namespace json::detail
