// Name-keyed collections read from named lists (a YAML sequence of mappings,
// each with a `name`).
//
// NamedHashMap promises no order; NamedIndexMap keeps file order. Both are
// backed by the same insertion-ordered map: file order is a valid
// "unspecified" order and keeps logs and defaults predictable for operators.
// Plain values: copies are deep; not synchronised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dravik {

template <class T>
class NamedMap {
 public:
  using Entry = std::pair<std::string, T>;

  /// The entry stored under exactly `name` (byte comparison), or nullptr.
  const T* get(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  T* get(std::string_view name) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  /// Appends `value` under `name`; an existing entry of that name is replaced in place.
  void insert(std::string name, T value) {
    auto it = index_.find(name);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  /// The entry at position 0 (file order for NamedIndexMap), or nullptr.
  const Entry* first() const { return entries_.empty() ? nullptr : &entries_.front(); }
  const Entry& at(std::size_t i) const { return entries_.at(i); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const NamedMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

template <class T>
using NamedHashMap = NamedMap<T>;
template <class T>
using NamedIndexMap = NamedMap<T>;

}  // namespace dravik
