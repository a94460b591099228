#include "restore/newest_ids.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>

namespace dravik {
namespace {

// Grown by doubling when more than 7/8 full: linear probing over uniform
// digests stays short at that load, and a slot is 24 bytes.
constexpr std::size_t kFirstSlots = 64;
constexpr std::size_t kLoadNumerator = 7;
constexpr std::size_t kLoadDenominator = 8;

}  // namespace

struct NewestIds::Hasher {
  Hasher() : context(EVP_MD_CTX_new()), md(EVP_sha256()) {
    if (context == nullptr) throw std::runtime_error("no memory for a digest context");
    std::random_device random;
    for (std::size_t i = 0; i < salt.size(); i += 4) {
      const std::uint32_t r = random();
      std::memcpy(salt.data() + i, &r, 4);
    }
  }
  ~Hasher() { EVP_MD_CTX_free(context); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void digest(std::string_view id, std::uint64_t& high, std::uint64_t& low) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestInit_ex(context, md, nullptr) != 1 || EVP_DigestUpdate(context, salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(context, id.data(), id.size()) != 1 || EVP_DigestFinal_ex(context, out, &size) != 1 ||
        size < 16) {
      throw std::runtime_error("SHA-256 failed");
    }
    std::memcpy(&high, out, 8);
    std::memcpy(&low, out + 8, 8);
  }

  EVP_MD_CTX* context;
  const EVP_MD* md;
  std::array<unsigned char, 16> salt{};
};

NewestIds::NewestIds() : slots_(kFirstSlots), hasher_(std::make_unique<Hasher>()) {}
NewestIds::~NewestIds() = default;

std::uint32_t NewestIds::claim(std::string_view id, std::uint32_t object) {
  if ((size_ + 1) * kLoadDenominator > slots_.size() * kLoadNumerator) grow();
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  hasher_->digest(id, high, low);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(high) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.object == 0) {
      slot = Slot{high, low, object};
      ++size_;
      return object;
    }
    if (slot.high == high && slot.low == low) return slot.object;
  }
}

void NewestIds::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.object == 0) continue;
    std::size_t at = static_cast<std::size_t>(s.high) & mask;
    while (slots_[at].object != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

}  // namespace dravik
