/*
 * Orders a list of keys by the values they have in a map. Sort and Less go through the same
 * comparison functions, so a caller that sorts with Less and Swap gets the same order as Sort. The
 * key list is filled by the caller; nothing here copies keys from the map.
 */
#include "collect/sortedmap.h"

#include <algorithm>
#include <utility>

namespace tolvane {
namespace {

// Keys missing from the map read as the zero value, like a map read.
template <typename V>
const V& lookup(const std::map<std::string, V>& m, const std::string& k) {
  // Static because the function returns a reference, which must outlive the call.
  static const V zero{};
  auto it = m.find(k);
  return it == m.end() ? zero : it->second;
}

template <typename V, typename Before>
void sortKeys(const std::map<std::string, V>& base, std::vector<std::string>& keys, Before before) {
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return before(lookup(base, a), a, lookup(base, b), b);
  });
}

// Larger value first: b=5, a=5, c=9 sorts to c, a, b.
bool int64Before(int64_t va, const std::string& a, int64_t vb, const std::string& b) {
  if (va != vb) return va > vb;
  return a < b;
}

bool stringBefore(const std::string& va, const std::string& a, const std::string& vb,
                  const std::string& b) {
  if (va != vb) return va < vb;
  return a < b;
}

}  // namespace

// The indexes are not checked and must lie inside SortedKeys, which can differ in length from the
// map that Len counts.
bool SortedMapInt64::Less(int i, int j) const {
  const auto& a = SortedKeys[static_cast<size_t>(i)];
  const auto& b = SortedKeys[static_cast<size_t>(j)];
  return int64Before(lookup(BaseMap, a), a, lookup(BaseMap, b), b);
}

void SortedMapInt64::Swap(int i, int j) {
  std::swap(SortedKeys[static_cast<size_t>(i)], SortedKeys[static_cast<size_t>(j)]);
}

void SortedMapInt64::Sort() { sortKeys(BaseMap, SortedKeys, int64Before); }

bool sortedMapString::Less(int i, int j) const {
  const auto& a = SortedKeys[static_cast<size_t>(i)];
  const auto& b = SortedKeys[static_cast<size_t>(j)];
  return stringBefore(lookup(BaseMap, a), a, lookup(BaseMap, b), b);
}

void sortedMapString::Swap(int i, int j) {
  std::swap(SortedKeys[static_cast<size_t>(i)], SortedKeys[static_cast<size_t>(j)]);
}

void sortedMapString::Sort() { sortKeys(BaseMap, SortedKeys, stringBefore); }

}  // namespace tolvane
