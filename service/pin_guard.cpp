/*
 * Counts wrong access codes per client address and locks an address out once kFreeFailures of them
 * fall within kForgetAfter. All table access goes through one mutex. IsLocked only reads, while
 * Failed records a failure, may start a lock-out and returns its length; Trim bounds the table
 * before Failed adds an address. TClientAddressScope keeps the served request's address in a
 * thread-local and restores the previous one on destruction, so scopes nest.
 */
#include "service/pin_guard.h"

#include <algorithm>
#include <utility>

namespace {

thread_local std::string g_client_address;

}  // namespace

TPinGuard::TPinGuard(TClock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point TPinGuard::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool TPinGuard::IsLocked(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(address);
  return it != entries_.end() && Now() < it->second.locked_until;
}

std::chrono::seconds TPinGuard::Failed(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Now();
  Trim(now);
  TEntry& entry = entries_[address];
  // A quiet, unlocked address is reset whole, so its lock count and the doubling start again from
  // zero.
  if (now - entry.last >= kForgetAfter && now >= entry.locked_until) entry = TEntry{};
  entry.last = now;
  if (now < entry.locked_until) return std::chrono::seconds(0);  // counted in the running lock-out
  auto& failures = entry.failures;
  // Failures are appended with a steady clock, so they stay oldest first and the stale ones are a
  // prefix.
  failures.erase(failures.begin(), std::find_if(failures.begin(), failures.end(),
                                                [&](const auto& at) { return now - at < kForgetAfter; }));
  failures.push_back(now);
  if (failures.size() < static_cast<std::size_t>(kFreeFailures)) return std::chrono::seconds(0);
  // A burst is complete: lock the address, longer each time.
  const int doublings = std::min(entry.locks, 16);
  const std::chrono::seconds length = std::min<std::chrono::seconds>(kFirstLock * (1LL << doublings), kMaxLock);
  entry.locked_until = now + length;
  failures.clear();
  ++entry.locks;
  return length;
}

std::size_t TPinGuard::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void TPinGuard::Trim(std::chrono::steady_clock::time_point now) {
  if (entries_.size() < kMaxAddresses) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool stale = now - it->second.last >= kForgetAfter && now >= it->second.locked_until;
    it = stale ? entries_.erase(it) : std::next(it);
  }
  while (entries_.size() >= kMaxAddresses) {
    // Still full of recent addresses: the one heard from longest ago goes,
    // a locked one only when every one is locked (flooding the table must
    // not free a locked address).
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const bool locked = now < it->second.locked_until;
      if (victim == entries_.end()) {
        victim = it;
        continue;
      }
      const bool victim_locked = now < victim->second.locked_until;
      if ((victim_locked && !locked) || (victim_locked == locked && it->second.last < victim->second.last)) {
        victim = it;
      }
    }
    entries_.erase(victim);
  }
}

// The outer address is moved aside before this one is set, so the destructor can restore it.
TClientAddressScope::TClientAddressScope(const std::string& address) : previous_(std::move(g_client_address)) {
  g_client_address = address;
}

TClientAddressScope::~TClientAddressScope() { g_client_address = std::move(previous_); }

const std::string& TClientAddressScope::Current() { return g_client_address; }
