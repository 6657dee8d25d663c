#include "service/notify_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "foundation/json.h"

namespace {

constexpr const char kMacMember[] = ",\"mac\":\"";
constexpr std::size_t kMacHexSize = 64;
// At most this many senders, and stamps of one sender, are remembered; past
// that the stalest go (what is forgotten is still held to the time window).
constexpr std::size_t kMaxSenders = 1024;
constexpr std::size_t kMaxStampsPerSender = 4096;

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
      last_sequence_(other.last_sequence_),
      seen_(std::move(other.seen_)),
      forgotten_(std::move(other.forgotten_)) {}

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
  // The time is the clock's own: a time pushed past it to keep datagrams
  // apart ran ahead under load, or after the clock was set back, until the
  // receivers refused it as from the future. The sequence keeps them apart.
  const int64_t time = NowMs();
  int64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sequence = ++last_sequence_;
  }
  std::string timed = text.substr(0, text.size() - 1);
  if (timed.size() > 1) timed += ',';
  timed += "\"time\":" + std::to_string(time) + ",\"seq\":" + std::to_string(sequence) + "}";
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
  int64_t sequence = 0;
  std::string sender;
  try {
    const TJSONValue tree = ParseJSON(text);
    const TJSONValue* member = FindJSONMember(tree, "time");
    if (member == nullptr || !member->is_number_integer()) throw std::runtime_error("no time");
    time = member->get<int64_t>();
    if (const TJSONValue* seq = FindJSONMember(tree, "seq"); seq != nullptr && seq->is_number_integer()) {
      sequence = seq->get<int64_t>();
    }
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
  // stamp within the window is remembered, not only the newest.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(sender);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxSenders) {
      for (auto i = seen_.begin(); i != seen_.end();) {
        i = i->second.empty() || i->second.rbegin()->first < now - kMaxSkew.count() ? seen_.erase(i) : std::next(i);
      }
      if (seen_.size() >= kMaxSenders) seen_.erase(seen_.begin());
    }
    it = seen_.emplace(sender, std::set<TStamp>()).first;
  }
  std::set<TStamp>& stamps = it->second;
  stamps.erase(stamps.begin(), stamps.lower_bound(TStamp(now - kMaxSkew.count(), INT64_MIN)));
  const TStamp stamp(time, sequence);
  const auto forgotten = forgotten_.find(sender);
  if ((forgotten != forgotten_.end() && stamp <= forgotten->second) || !stamps.insert(stamp).second) {
    *why = "sent before";
    return std::nullopt;
  }
  if (stamps.size() > kMaxStampsPerSender) {
    // Forgotten while it may still come again: refused from now on.
    TStamp& latest = forgotten_[sender];
    latest = std::max(latest, *stamps.begin());
    stamps.erase(stamps.begin());
  }
  return text;
}
