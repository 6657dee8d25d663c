// Slows down PIN guessing: after a burst of wrong access codes from one
// client address, every attempt from that address is refused for a time
// that doubles with each further burst. Addresses are independent, so a
// cashier elsewhere is never locked out by someone guessing. A right code
// does not lift the count: a till knowing one code (its cashier's) could
// otherwise guess at the others without end. Wrong codes count only while
// recent, so a cashier's occasional slips never add up to a lock-out.
#ifndef BREVANTO_SERVICE_PIN_GUARD_H_
#define BREVANTO_SERVICE_PIN_GUARD_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TPinGuard {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // Wrong codes an address may send within kForgetAfter before it is
  // locked out.
  static constexpr int kFreeFailures = 10;
  // The first lock-out; each further one lasts twice as long, up to kMaxLock.
  static constexpr std::chrono::seconds kFirstLock{2};
  static constexpr std::chrono::seconds kMaxLock{300};
  // A wrong code counts for this long; an address that sent nothing wrong
  // for this long starts afresh, its lock-outs short again.
  static constexpr std::chrono::minutes kForgetAfter{15};
  // At most this many addresses are remembered; the stalest go first.
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit TPinGuard(TClock clock = {});

  // True while attempts from `address` are refused without being checked.
  bool IsLocked(const std::string& address);
  // A wrong code from `address`. Returns the length of the lock-out it
  // starts (zero when none starts), so the caller logs a burst once.
  std::chrono::seconds Failed(const std::string& address);
  // Addresses remembered.
  std::size_t Size();

 private:
  struct TEntry {
    std::vector<std::chrono::steady_clock::time_point> failures;  // the recent ones, oldest first
    int locks = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point locked_until;
  };
  std::chrono::steady_clock::time_point Now() const;
  void Trim(std::chrono::steady_clock::time_point now);

  TClock clock_;
  std::mutex mutex_;
  std::map<std::string, TEntry> entries_;
};

// The client address of the request this thread serves, for the PIN guard.
class TClientAddressScope {
 public:
  explicit TClientAddressScope(const std::string& address);
  ~TClientAddressScope();
  TClientAddressScope(const TClientAddressScope&) = delete;
  TClientAddressScope& operator=(const TClientAddressScope&) = delete;

  // Empty outside a request.
  static const std::string& Current();

 private:
  std::string previous_;
};

#endif  // BREVANTO_SERVICE_PIN_GUARD_H_
