#include "restore/newest_ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace dravik {
namespace {

// Grown by doubling when more than 7/8 full: linear probing over uniform
// digests stays short at that load, and a slot is 24 bytes.
constexpr std::size_t kFirstSlots = 64;
constexpr std::size_t kLoadNumerator = 7;
constexpr std::size_t kLoadDenominator = 8;

// SHA-256 fetched from the provider once: EVP_sha256() makes every
// EVP_DigestInit_ex look it up again under a lock, which cost three times
// the digest of an id itself.
const EVP_MD* fetched_sha256() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::runtime_error("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

// A digest context per thread, kept: one per id would cost an allocation
// per id.
struct DigestContext {
  DigestContext() : context(EVP_MD_CTX_new()) {
    if (context == nullptr) throw std::runtime_error("no memory for a digest context");
  }
  ~DigestContext() { EVP_MD_CTX_free(context); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* context;
};

}  // namespace

void NewestIds::prepare() {
  (void)fetched_sha256();
  std::array<unsigned char, 16> drawn{};
  if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) throw std::runtime_error("no random salt");
}

NewestIds::NewestIds() : slots_(kFirstSlots) {
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) throw std::runtime_error("no random salt");
}
NewestIds::~NewestIds() = default;

NewestIds::Key NewestIds::key(std::string_view id) const {
  thread_local DigestContext digest;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestInit_ex(digest.context, fetched_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(digest.context, salt_.data(), salt_.size()) != 1 ||
      EVP_DigestUpdate(digest.context, id.data(), id.size()) != 1 ||
      EVP_DigestFinal_ex(digest.context, out, &size) != 1 || size < 16) {
    throw std::runtime_error("SHA-256 failed");
  }
  Key k;
  std::memcpy(&k.high, out, 8);
  std::memcpy(&k.low, out + 8, 8);
  return k;
}

void NewestIds::prefetch(const Key& key) const noexcept {
  __builtin_prefetch(&slots_[static_cast<std::size_t>(key.high) & (slots_.size() - 1)]);
}

std::uint32_t NewestIds::claim(const Key& key, std::uint32_t object) {
  if ((size_ + 1) * kLoadDenominator > slots_.size() * kLoadNumerator) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(key.high) & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.object == 0) {
      slot = Slot{key.high, key.low, object};
      ++size_;
      return object;
    }
    if (slot.high == key.high && slot.low == key.low) return slot.object;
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
