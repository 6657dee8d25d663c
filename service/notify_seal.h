// Keyed notifications between instances. With a shared key (the setting
// BREVANTO_UDP_KEY), every datagram carries the time it was sent and an
// HMAC-SHA-256 over its text, and only datagrams whose MAC is right, whose
// time is recent and that were not taken before are acted on: a stranger
// on the network can neither hold nor release a register, nor replay an
// instance's own datagram. Without a key datagrams go and are taken as
// they are, as instances without the setting expect.
//
// Sealed form: the JSON object's text with the members "time" (the
// sender's clock, milliseconds since 1970) and "seq" (the sender's count of
// datagrams sealed) added last, then a member "mac" (64 lowercase hex
// digits) over the text up to and including that object with "time" and
// "seq", closed by "}". A datagram without "seq" counts as 0.
#ifndef BREVANTO_SERVICE_NOTIFY_SEAL_H_
#define BREVANTO_SERVICE_NOTIFY_SEAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

class TNotifySeal {
 public:
  using TClock = std::function<int64_t()>;  // milliseconds since 1970

  // How far a datagram's time may lie from ours.
  static constexpr std::chrono::milliseconds kMaxSkew{30000};

  // The key of BREVANTO_UDP_KEY (none when unset or empty).
  static TNotifySeal FromEnvironment();
  explicit TNotifySeal(std::string key = std::string(), TClock clock = {});
  TNotifySeal(TNotifySeal&& other) noexcept;

  bool Keyed() const { return !key_.empty(); }
  // The datagram for the JSON object text `text`.
  std::string Seal(const std::string& text);
  // The JSON text to act on, or nothing when the datagram must be ignored;
  // *why then says why (for the log). Without a key every datagram passes.
  std::optional<std::string> Open(const std::string& datagram, std::string* why);

 private:
  int64_t NowMs() const;
  std::string Mac(const std::string& text) const;

  std::string key_;
  TClock clock_;
  std::mutex mutex_;
  // Tells apart the datagrams of one millisecond, so that their time can
  // stay the clock's. Guarded by mutex_.
  int64_t last_sequence_ = 0;
  using TStamp = std::pair<int64_t, int64_t>;     // time, sequence
  std::map<std::string, std::set<TStamp>> seen_;  // stamps taken, by sender; guarded by mutex_
  // By sender, the latest stamp forgotten while still recent: stamps up to
  // it are refused, as if remembered. Guarded by mutex_.
  std::map<std::string, TStamp> forgotten_;
};

#endif  // BREVANTO_SERVICE_NOTIFY_SEAL_H_
