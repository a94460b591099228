// The ids a restore has met, each with the object that holds its newest
// entry. An id is kept as 128 bits of a salted SHA-256 of it, not as its
// text: every id costs the same few bytes however long it is, and memory
// stays bounded by the number of distinct ids (docs/restore.md states the
// bound). The salt is drawn per table, so no id can be chosen to meet
// another's digest.
//
// One restore of one database uses one table. Only key() may be called from
// several threads at once (the restore digests each object's ids where it
// reads the object); claim() is for one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dravik {

class NewestIds {
 public:
  NewestIds();
  ~NewestIds();
  NewestIds(const NewestIds&) = delete;
  NewestIds& operator=(const NewestIds&) = delete;

  /// Does the crypto library's setup that every table needs (its random
  /// source, SHA-256), which the first table would otherwise pay for: about
  /// a millisecond and a half, once per process. Safe from any thread.
  static void prepare();

  /// What the table keeps of an id: 128 bits of its salted SHA-256.
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
  };
  /// The key of `id` in this table; safe from any thread.
  Key key(std::string_view id) const;

  /// The object recorded for `id`: `object` (from 1) when the id had none
  /// yet, which is then recorded, else the one recorded first.
  std::uint32_t claim(std::string_view id, std::uint32_t object) { return claim(key(id), object); }
  std::uint32_t claim(const Key& key, std::uint32_t object);
  /// Brings the slot `key` starts its search at into the cache: a claim
  /// soon after finds it there.
  void prefetch(const Key& key) const noexcept;

  std::size_t size() const noexcept { return size_; }
  /// Bytes the table holds now.
  std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t object = 0;  // 0: empty
  };
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  /// Drawn once per table; read-only afterwards.
  std::array<unsigned char, 16> salt_{};
};

}  // namespace dravik
