#include "service/notify_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "foundation/json.h"

namespace {

constexpr const char kMacMember[] = ",\"mac\":\"";
constexpr std::size_t kMacHexSize = 64;
// At most this many senders, and times of one sender, are remembered; past
// that the stalest go (what is forgotten is still held to the time window).
constexpr std::size_t kMaxSenders = 1024;
constexpr std::size_t kMaxTimesPerSender = 4096;

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

}  // namespace

TNotifySeal TNotifySeal::FromEnvironment() {
  const char* key = std::getenv("BREVANTO_UDP_KEY");
  return TNotifySeal(key != nullptr ? std::string(key) : std::string());
}

TNotifySeal::TNotifySeal(std::string key, TClock clock) : key_(std::move(key)), clock_(std::move(clock)) {}

TNotifySeal::TNotifySeal(TNotifySeal&& other) noexcept
    : key_(std::move(other.key_)),
      clock_(std::move(other.clock_)),
      last_sent_(other.last_sent_),
      seen_(std::move(other.seen_)) {}

int64_t TNotifySeal::NowMs() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TNotifySeal::Mac(const std::string& text) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), digest, &size) == nullptr) {
    return std::string();
  }
  return Hex(digest, size);
}

std::string TNotifySeal::Seal(const std::string& text) {
  if (!Keyed() || text.size() < 2 || text.back() != '}') return text;
  int64_t time = NowMs();
  {
    // Strictly increasing, so that a receiver can refuse a datagram again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (time <= last_sent_) time = last_sent_ + 1;
    last_sent_ = time;
  }
  std::string timed = text.substr(0, text.size() - 1);
  if (timed.size() > 1) timed += ',';
  timed += "\"time\":" + std::to_string(time) + "}";
  const std::string mac = Mac(timed);
  return timed.substr(0, timed.size() - 1) + kMacMember + mac + "\"}";
}

std::optional<std::string> TNotifySeal::Open(const std::string& datagram, std::string* why) {
  if (!Keyed()) return datagram;
  const std::size_t tail = sizeof(kMacMember) - 1 + kMacHexSize + 2;
  if (datagram.size() <= tail || datagram.compare(datagram.size() - 2, 2, "\"}") != 0 ||
      datagram.compare(datagram.size() - tail, sizeof(kMacMember) - 1, kMacMember) != 0) {
    *why = "no MAC";
    return std::nullopt;
  }
  const std::string text = datagram.substr(0, datagram.size() - tail) + "}";
  const std::string mac = datagram.substr(datagram.size() - kMacHexSize - 2, kMacHexSize);
  const std::string expected = Mac(text);
  if (expected.size() != mac.size() || CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) != 0) {
    *why = "wrong MAC";
    return std::nullopt;
  }
  int64_t time = 0;
  std::string sender;
  try {
    const TJSONValue tree = ParseJSON(text);
    const TJSONValue* member = FindJSONMember(tree, "time");
    if (member == nullptr || !member->is_number_integer()) throw std::runtime_error("no time");
    time = member->get<int64_t>();
    if (const TJSONValue* guid = FindJSONMember(tree, "guid_sender"); guid != nullptr && guid->is_string()) {
      sender = guid->get<std::string>();
    }
  } catch (const std::exception&) {
    *why = "no time";
    return std::nullopt;
  }
  const int64_t now = NowMs();
  if (time < now - kMaxSkew.count() || time > now + kMaxSkew.count()) {
    *why = "time out of range";
    return std::nullopt;
  }
  // A datagram is taken once. Datagrams may arrive out of order, so every
  // time within the window is remembered, not only the newest.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(sender);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxSenders) {
      for (auto i = seen_.begin(); i != seen_.end();) {
        i = i->second.empty() || *i->second.rbegin() < now - kMaxSkew.count() ? seen_.erase(i) : std::next(i);
      }
      if (seen_.size() >= kMaxSenders) seen_.erase(seen_.begin());
    }
    it = seen_.emplace(sender, std::set<int64_t>()).first;
  }
  std::set<int64_t>& times = it->second;
  times.erase(times.begin(), times.lower_bound(now - kMaxSkew.count()));
  const auto forgotten = forgotten_.find(sender);
  if ((forgotten != forgotten_.end() && time <= forgotten->second) || !times.insert(time).second) {
    *why = "sent before";
    return std::nullopt;
  }
  if (times.size() > kMaxTimesPerSender) {
    // Forgotten while it may still come again: refused from now on.
    int64_t& latest = forgotten_[sender];
    latest = std::max(latest, *times.begin());
    times.erase(times.begin());
  }
  return text;
}
