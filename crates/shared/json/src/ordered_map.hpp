/*
 * Holds the pairs in one vector and searches it from the front by key. The members that insert
 * search first and append only when nothing is found, which keeps the keys unique. Iterators
 * expose the whole pair, so a caller must not change a key through one. Adding or erasing can
 * invalidate iterators and references, as for any vector.
 */
#pragma once
// A map that keeps its keys in insertion order, for JSON objects whose member
// order is meaningful (headers, per-tool policies). Small maps: lookups are linear.
#include <algorithm>
#include <utility>
#include <vector>

namespace veltranquist_json {

template <class K, class V>
class OrderedMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  // A key listed twice keeps its first place and its last value: {a,1}, {b,2}, {a,3} gives a=3,
  // b=2.
  OrderedMap(std::initializer_list<value_type> init) {
    for (auto& kv : init) insert_or_assign(kv.first, kv.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  template <class Q>
  iterator find(const Q& k) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& kv) { return kv.first == k; });
  }
  template <class Q>
  const_iterator find(const Q& k) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& kv) { return kv.first == k; });
  }
  template <class Q>
  bool contains(const Q& k) const {
    return find(k) != end();
  }

  // A key already present keeps its position and takes the new value.
  template <class KK, class VV>
  void insert_or_assign(KK&& k, VV&& v) {
    auto it = find(k);
    if (it != end())
      it->second = std::forward<VV>(v);
    else
      items_.emplace_back(std::forward<KK>(k), std::forward<VV>(v));
  }
  // A missing key is appended with a value-initialized V, so a mere lookup through this can grow
  // the map.
  V& operator[](const K& k) {
    auto it = find(k);
    if (it != end()) return it->second;
    items_.emplace_back(k, V{});
    return items_.back().second;
  }
  template <class Q>
  bool erase(const Q& k) {
    auto it = find(k);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }
  // Order counts: the same pairs inserted in another order compare unequal.
  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

}  // namespace veltranquist_json
