#pragma once
// Two small maps that turn their keys into a list ordered by value.
//
// SortedMapInt64: larger value first; equal values by key, byte-wise
// smaller first. sortedMapString: byte-wise smaller value first; equal
// values by key, smaller first. Both orders are total, so the result does
// not depend on the sort's stability. Not thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvane {

struct SortedMapInt64 {
  std::map<std::string, int64_t> BaseMap;
  std::vector<std::string> SortedKeys;

  // The sortable-collection operations over SortedKeys.
  int Len() const { return static_cast<int>(BaseMap.size()); }
  bool Less(int i, int j) const;
  void Swap(int i, int j);
  // Sorts SortedKeys with Less.
  void Sort();
};

struct sortedMapString {
  std::map<std::string, std::string> BaseMap;
  std::vector<std::string> SortedKeys;

  int Len() const { return static_cast<int>(BaseMap.size()); }
  bool Less(int i, int j) const;
  void Swap(int i, int j);
  void Sort();
};

}  // namespace tolvane
