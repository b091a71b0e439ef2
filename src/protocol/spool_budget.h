// The bytes of request bodies that may be held at once, across every connection of
// the process: bodies wait in memory or in the temporary folder until the request
// that carries them ends, and without a total bound a few clients that each declare
// a large body would fill the disk. A request takes a lease on what its body will
// hold before the body is read, and the lease gives the bytes back when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace mw {

// The most request-body bytes held at once, whatever the free space.
inline constexpr int64_t kMaxHeldBodyBytes = int64_t{1} << 30;  // 1 GiB
// Of the temporary folder's free space (counted as if no body were held), at most
// this part is used for request bodies.
inline constexpr int64_t kHeldBodyFreeSpaceDivisor = 4;
// A lease that grows while a body of unknown length arrives takes at least this
// much at a time, so that the free space is not asked for every piece.
inline constexpr int64_t kBodyLeaseStep = int64_t{1} << 20;  // 1 MiB

class SpoolBudget {
 public:
  // `cap`: the most held at once. `free_space`: the free bytes of the folder the
  // bodies are spooled to, asked when a lease takes more (a negative answer: unknown,
  // the cap alone counts); empty: the cap alone counts.
  explicit SpoolBudget(int64_t cap, std::function<int64_t()> free_space = {})
      : cap_(cap), free_space_(std::move(free_space)) {}
  SpoolBudget(const SpoolBudget&) = delete;
  SpoolBudget& operator=(const SpoolBudget&) = delete;

  // Bytes taken from a budget; gives them back when destroyed. Movable.
  class Lease {
   public:
    Lease() = default;
    ~Lease() { Release(); }
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.bytes_ = 0;
    }
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    int64_t bytes() const { return bytes_; }
    // Makes the lease hold at least `total` bytes; false (and nothing changes) when
    // the bodies held at once would then pass the budget's limit. A lease of no
    // budget holds anything.
    bool GrowTo(int64_t total);
    void Release();

   private:
    friend class SpoolBudget;
    SpoolBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  // A lease of `bytes` in `lease` (which must belong to no budget yet, or to this
  // one); false when the bodies held at once would pass the limit.
  bool Reserve(Lease& lease, int64_t bytes);

  // Bytes held by every lease now.
  int64_t Held() const;
  // The limit now: the lesser of the cap and the divisor's part of the free space
  // plus what is held.
  int64_t Limit() const;

  // The bytes free for an unprivileged user on the file system of `folder`; -1 when
  // that cannot be told.
  static int64_t FreeSpaceOf(const std::string& folder);

 private:
  // Takes `more` bytes for a lease; false when they do not fit.
  bool Take(int64_t more);
  void Give(int64_t bytes);
  int64_t LimitFor(int64_t free, int64_t held) const;
  const int64_t cap_;
  const std::function<int64_t()> free_space_;
  mutable std::mutex mu_;
  int64_t held_ = 0;
};

}  // namespace mw
