#include "util/uuid.h"

#include <array>
#include <cstring>
#include <random>

#include <openssl/rand.h>

#include "util/percent.h"

namespace dravik {

namespace {

// Random bytes drawn a page of ids at a time: one RAND_bytes call costs
// about as much as writing a batch's log record, and a run makes an id per
// batch. The program never forks, so no two processes share a pool.
struct RandomPool {
  static constexpr std::size_t kIds = 64;
  std::array<std::uint8_t, kIds * 16> bytes{};
  std::size_t used = bytes.size();

  void take(std::uint8_t* out) {
    if (used == bytes.size()) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system's random source failed; a private generator still gives
        // unique ids, which is all these ids need.
        thread_local std::mt19937_64 gen{std::random_device{}()};
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
          const std::uint64_t r = gen();
          std::memcpy(bytes.data() + i, &r, 8);
        }
      }
      used = 0;
    }
    std::memcpy(out, bytes.data() + used, 16);
    used += 16;
  }
};

}  // namespace

Uuid Uuid::new_v4() {
  thread_local RandomPool pool;
  Uuid u;
  pool.take(u.bytes.data());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

namespace {
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return s;
}

}  // namespace dravik

std::size_t std::hash<dravik::Uuid>::operator()(const dravik::Uuid& u) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
