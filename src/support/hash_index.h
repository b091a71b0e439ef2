// An open-addressing hash index: slots of (hash, handle) in one array, probed
// linearly. The records themselves live elsewhere (a list, say); the index only finds
// them. A look-up touches one slot's cache line and, only when the full 64-bit hash
// matches, the record to confirm the key, and removing a record whose handle is known
// touches the slots alone. A node-based hash map costs two or three scattered memory
// reads per look-up and an allocation per insert, which is what a flood of sessions
// pays on every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace mw {

// FNV-1a over the bytes, finished with a 64-bit mix so that the low bits (the slot
// number) depend on every byte. `fold` folds ASCII capitals to small letters first,
// for keys compared without regard to case.
inline uint64_t HashKeyBytes(std::string_view key, bool fold = false) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    if (fold && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    h = (h ^ c) * 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Handle is a small copyable value naming a record (a pointer or a list iterator).
// The caller keeps the keys unique: Insert does not look for an existing equal key.
template <class Handle>
class HashIndex {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
  }

  // The handle of the record with this hash for which match(handle) is true, or
  // nullptr.
  template <class Match>
  const Handle* Find(uint64_t hash, Match&& match) const {
    if (slots_.empty()) return nullptr;
    const uint64_t tag = Tag(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.tag == 0) return nullptr;
      if (s.tag == tag && match(s.handle)) return &s.handle;
    }
  }

  void Insert(uint64_t hash, Handle handle) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    Place(Slot{Tag(hash), std::move(handle)});
    ++size_;
  }

  // Removes the record with this hash for which match(handle) is true; false when
  // there is none.
  template <class Match>
  bool Erase(uint64_t hash, Match&& match) {
    if (slots_.empty()) return false;
    const uint64_t tag = Tag(hash);
    const size_t mask = slots_.size() - 1;
    size_t i = tag & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.tag == 0) return false;
      if (s.tag == tag && match(s.handle)) break;
    }
    // Backward-shift deletion: later members of the probe run that may sit in the
    // freed slot move up, so no tombstones accumulate and look-ups stay short.
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      Slot& s = slots_[j];
      if (s.tag == 0) break;
      const size_t home = s.tag & mask;
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i] = std::move(s);
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    // A table that emptied after a flood gives its memory back.
    if (slots_.size() > kMinSlots && size_ * 8 < slots_.size()) Resize(slots_.size() / 2);
    return true;
  }

  // Removes the record named by `handle`: no record is read, only the slots.
  bool EraseHandle(uint64_t hash, const Handle& handle) {
    return Erase(hash, [&](const Handle& other) { return other == handle; });
  }

 private:
  static constexpr size_t kMinSlots = 16;
  struct Slot {
    uint64_t tag = 0;  // 0: free
    Handle handle{};
  };

  // The hash with its top bit set: never 0, so 0 marks a free slot, and the low
  // bits that choose the slot stay as they are.
  static uint64_t Tag(uint64_t hash) { return hash | (uint64_t{1} << 63); }

  void Place(Slot slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = slot.tag & mask;
    while (slots_[i].tag != 0) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }

  void Grow() { Resize(slots_.empty() ? kMinSlots : slots_.size() * 2); }

  void Resize(size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    for (Slot& s : old)
      if (s.tag != 0) Place(std::move(s));
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace mw
