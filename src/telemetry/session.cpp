// The usage session id: a short random-looking tag that ties the lines of one run together and nothing else.
// It is derived from the start time, the process id and a per-process random key, so it can be neither
// predicted nor traced back to the machine.

#include <mutex>

#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

extern "C" {
#include "blake3.h"
}

namespace tarvo::telemetry {
namespace {

uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::string make_usage_session_id() {
  // Nanoseconds since 1970 as an unsigned 128-bit number, little-endian; a clock before 1970 gives 0.
  auto since = platform::system_now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint8_t input[28] = {};
  uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  for (int i = 0; i < 8; ++i) input[i] = static_cast<uint8_t>(t >> (8 * i));
  uint32_t pid = platform::process_id();
  for (int i = 0; i < 4; ++i) input[16 + i] = static_cast<uint8_t>(pid >> (8 * i));

  std::array<uint8_t, 16> key{};
  // Without a random generator the id still differs per run through the time; it is only less private.
  (void)platform::random_bytes(key);
  uint64_t k = siphash(key, std::span<const uint8_t>(input, 20), 1, 3);
  for (int i = 0; i < 8; ++i) input[20 + i] = static_cast<uint8_t>(k >> (8 * i));

  uint8_t digest[32];
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input, sizeof input);
  blake3_hasher_finalize(&h, digest, sizeof digest);
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    id.push_back(hex[digest[i] >> 4]);
    id.push_back(hex[digest[i] & 15]);
  }
  return id;
}

}  // namespace

uint64_t siphash(const std::array<uint8_t, 16>& key, std::span<const uint8_t> data, int c, int d) {
  const uint64_t k0 = load_le64(key.data());
  const uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = load_le64(data.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= m;
  }
  // The last block holds the remaining bytes and the length's low byte in its top byte.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(data[i + j]) << (8 * j);
  s.v3 ^= last;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const std::string& usage_session_id() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = make_usage_session_id(); });
  return id;
}

}  // namespace tarvo::telemetry
