// The busy list of registers and the UDP notifications that keep the lists
// of cooperating instances in step. The list is touched only under
// FKKMBusyMutex, by the thread of the request or task and by the UDP
// receiver; nothing waits for another thread while holding it.
//
// Two instances may announce a hold of one register at nearly the same
// moment, each before it has heard the other's. An instance that knows other
// instances therefore announces a hold as a claim (a hold datagram with the
// member "kkm_claim":true, which an instance without it reads as a plain
// hold) and works the register only when no other hold of it has come in
// during a short window. Every instance settles two holds of one register by
// the same rule (KKMHoldGoesFirst), so all their lists name the same holder:
// a confirmed hold goes before a claim, and of two claims the one of the
// lower instance id goes first. The claim that gives way is released and its
// instance waits for the other's release like any waiter.
//
// Silence within the window is taken for consent only from instances that
// do not answer claims (those built before answers were). Every instance
// answers each claim it hears: with its own hold when that goes first, and
// otherwise with a "claim heard" notification (status 2, naming the
// claimant and the number of its claim, so that a late answer to an earlier
// claim is not taken for one to the next), sent once the claim is in its
// list, so that it will not enter the register itself until the claimant
// lets it go. A claimant waits for the answer of every instance it has
// heard answering, however slow, up to a limit (a second): a loaded instance
// can take longer than the window to say that its own claim goes first, and
// would otherwise work the register at the same time. A claim is announced
// in the step that finds it still open: one that gave way before it went
// out has been released aloud already, and announced after that it would
// leave the others an entry that nobody holds.
#include <algorithm>
#include <utility>

#include "foundation/json.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

// Fixed for every instance that is to cooperate.
const char* const kNotifyChannelGUID = "6E0F3B1A9C4D4F7E8A2B5C6D7E8F9012";

namespace {

constexpr const char kClaimMember[] = "kkm_claim";
constexpr const char kClaimantMember[] = "kkm_claimant";
constexpr const char kClaimNumberMember[] = "kkm_claim_no";

// Whether a hold announced by `a` (a claim or not) goes before the one of
// `b` that the list names. Instance ids are 32 upper-case hex digits, so
// comparing their texts compares the numbers. Two confirmed holds cannot be
// settled (both instances work the register already): the one entered stays.
bool KKMHoldGoesFirst(const std::string& a, bool a_claim, const std::string& b, bool b_claim) {
  if (a_claim != b_claim) return !a_claim;
  return a_claim && a < b;
}

}  // namespace

void TBrevantoProcessor::DoNotifyAboutKKMStatus(uint32_t ofd_id, uint8_t status) {
  SendNotification(ofd_id, status, false);
}

void TBrevantoProcessor::SendNotification(uint32_t ofd_id, uint8_t status, bool claim,
                                          const std::string& claimant, uint64_t claim_number) {
  try {
    TNotifyPacket packet;
    packet.guid_sender = FGUID;
    packet.guid_receiver = kNotifyChannelGUID;
    packet.kkm_ofd_id = ofd_id;
    packet.kkm_status = status;
    std::string text = ToJSONText(packet);
    text.pop_back();
    if (claim) text += std::string(",\"") + kClaimMember + "\":true";
    if (!claimant.empty()) {
      // The claimant's id came from the network: written as a JSON string.
      text += std::string(",\"") + kClaimantMember + "\":";
      AppendJSONString(text, claimant);
    }
    if (claim_number != 0) text += std::string(",\"") + kClaimNumberMember + "\":" + std::to_string(claim_number);
    text += '}';
    FUDP->Broadcast(FNotifySeal.Seal(text));
  } catch (const std::exception& e) {
    WriteProcessorInfoFmt("TBrevantoProcessor.DoNotifyAboutKKMStatus exception: [%s] %s",
                          {GetExceptionClassName(e), e.what()});
  }
}

void TBrevantoProcessor::AddBusyEntry(uint32_t ofd_id, const std::string& guid, const std::string& address,
                                      bool claim, std::chrono::steady_clock::time_point heard) {
  TKKMBusyRecord record;
  record.ofd_id = ofd_id;
  record.handler_guid = guid;
  record.handler_address = address;
  record.claim = claim;
  record.heard = heard;
  FKKMBusyList.push_back(std::move(record));
}

bool TBrevantoProcessor::EnterKKM(uint32_t ofd_id, const std::string& guid, const std::string& address) {
  // Register 0 names no register: it is never entered, so never announced.
  if (ofd_id == 0) return false;
  bool entered = false;
  WithBusyList([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.ofd_id == ofd_id) return;
    }
    AddBusyEntry(ofd_id, guid, address, false, std::chrono::steady_clock::now());
    entered = true;
  });
  return entered;
}

TBrevantoProcessor::TKKMEntryAttempt TBrevantoProcessor::TryEnterKKM(uint32_t ofd_id) {
  TKKMEntryAttempt attempt;
  if (ofd_id == 0) return attempt;
  std::string dropped_holder;
  WithBusyList([&] {
    const auto now = std::chrono::steady_clock::now();
    auto it = std::find_if(FKKMBusyList.begin(), FKKMBusyList.end(),
                           [&](const TKKMBusyRecord& entry) { return entry.ofd_id == ofd_id; });
    if (it != FKKMBusyList.end()) {
      TKKMBusyRecord& entry = *it;
      // A hold of this instance ends with its release, which wakes the line.
      if (entry.handler_guid == FGUID) return;
      if (entry.asked == TKKMBusyRecord::TTime()) {
        if (now - entry.heard < FKKMWaitLimit) {
          attempt.recheck = entry.heard + FKKMWaitLimit;
          return;
        }
        // Held longer than any request of ours would wait for it: ask the
        // holder whether it still holds it.
        entry.asked = now;
        attempt.roll_call = true;
        attempt.recheck = now + FRollCallAnswerTime;
        return;
      }
      if (now - entry.asked < FRollCallAnswerTime) {
        attempt.recheck = entry.asked + FRollCallAnswerTime;
        return;
      }
      // Not announced again since the roll call: its holder has gone (or
      // never was an instance). The register is taken over in this step.
      dropped_holder = entry.handler_guid;
      FKKMBusyList.erase(it);
    }
    AddBusyEntry(ofd_id, FGUID, FHostIP, FPeerHeard, now);
    attempt.entered = true;
    attempt.claim = FPeerHeard;
    if (attempt.claim) {
      // Open from this step on: a crossing hold handled before the claim is
      // sent already makes it give way.
      std::lock_guard<std::mutex> lock(FClaimMutex);
      attempt.claim_number = ++FLastClaimNumber;
      FOpenClaims[ofd_id] = TOpenClaim{FAnsweringPeers, false, attempt.claim_number};
    }
  });
  if (!dropped_holder.empty()) {
    WriteProcessorInfoFmt("Register %d: hold of instance %s dropped, not announced again after a roll call",
                          {ofd_id, dropped_holder});
  }
  if (attempt.roll_call) {
    WriteProcessorInfoFmt("Register %d: held by another instance longer than the wait limit, roll call sent",
                          {ofd_id});
  }
  return attempt;
}

bool TBrevantoProcessor::ConfirmKKMClaim(uint32_t ofd_id) {
  bool own = false;
  WithBusyList([&] {
    for (auto& entry : FKKMBusyList) {
      if (entry.ofd_id != ofd_id) continue;
      if (entry.handler_guid == FGUID) {
        entry.claim = false;
        own = true;
      }
      return;
    }
  });
  return own;
}

void TBrevantoProcessor::FKKMList_Add(uint32_t ofd_id, const std::string& guid, const std::string& address) {
  if (ofd_id == 0) return;
  EnterKKM(ofd_id, guid, address);
  // Announced also when the register was already entered.
  if (guid == FGUID) DoNotifyAboutKKMStatus(ofd_id, 1);
}

void TBrevantoProcessor::FKKMList_Delete(uint32_t ofd_id) {
  bool own = false;
  bool removed = false;
  WithBusyList([&] {
    for (std::size_t i = 0; i < FKKMBusyList.size(); ++i) {
      if (FKKMBusyList[i].ofd_id != ofd_id) continue;
      own = FKKMBusyList[i].handler_guid == FGUID;
      // The last entry takes the freed place.
      if (i + 1 != FKKMBusyList.size()) FKKMBusyList[i] = std::move(FKKMBusyList.back());
      FKKMBusyList.pop_back();
      removed = true;
      return;
    }
  });
  if (removed) KKMReleased(ofd_id);
  if (removed && own) DoNotifyAboutKKMStatus(ofd_id, 0);
}

bool TBrevantoProcessor::isKKMInBusyList(uint32_t ofd_id) {
  bool found = false;
  WithBusyList([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.ofd_id == ofd_id) {
        found = true;
        return;
      }
    }
  });
  return found;
}

std::vector<uint32_t> TBrevantoProcessor::CheckBusyList() {
  std::vector<uint32_t> own;
  WithBusyList([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.handler_guid == FGUID) own.push_back(entry.ofd_id);
    }
  });
  return own;
}

std::vector<TKKMBusyRecord> TBrevantoProcessor::GetBusyListSnapshot() {
  std::vector<TKKMBusyRecord> copy;
  WithBusyList([&] { copy = FKKMBusyList; });
  return copy;
}

void TBrevantoProcessor::WriteNotificationLineFmt(bool error, const std::string& format, TLogArgs args) {
  int64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(FNotificationLinesMutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - FNotificationLinesSince >= std::chrono::seconds(1)) {
      FNotificationLinesSince = now;
      FNotificationLines = 0;
      left_out = std::exchange(FNotificationLinesLeftOut, 0);
    }
    if (FNotificationLines >= kNotificationLinesPerSecond) {
      ++FNotificationLinesLeftOut;
      return;
    }
    ++FNotificationLines;
  }
  if (left_out > 0) {
    WriteProcessorErrorFmt("%d lines about notifications were left out of the log", {left_out});
  }
  if (error) {
    WriteProcessorErrorFmt(format, args);
  } else {
    WriteProcessorInfoFmt(format, args);
  }
}

void TBrevantoProcessor::UDPRead(const std::string& data, const std::string& peer) {
  // Our own datagrams come back once another instance is heard (they are no
  // longer filtered out): dropped before the seal and the parse, so that
  // they do not hold up the other instances' answers to our claims.
  const std::string own = "{\"guid_sender\":\"" + FGUID + "\"";
  if (data.compare(0, own.size(), own) == 0) return;
  std::string why;
  const std::optional<std::string> opened = FNotifySeal.Open(data, &why);
  if (!opened) {
    // Counted, and logged sparingly: a flood of forged datagrams must not
    // flood the log too.
    const int64_t count = ++FIgnoredNotifications;
    if ((count & (count - 1)) == 0) {
      WriteProcessorErrorFmt("Notification ignored (%s) from %s; %d ignored so far", {why, peer, count});
    }
    return;
  }
  TNotifyPacket packet;
  bool claim = false;
  std::string claimant;
  uint64_t claim_number = 0;
  try {
    TJSONValue tree;
    try {
      tree = ParseJSON(*opened);
    } catch (const EJSONParseError&) {
      return;  // not JSON: not meant for us
    }
    FromJSONTree(tree, packet);
    const TJSONValue* member = FindJSONMember(tree, kClaimMember);
    claim = member != nullptr && member->is_boolean() && member->get<bool>();
    const TJSONValue* heard = FindJSONMember(tree, kClaimantMember);
    if (heard != nullptr && heard->is_string()) claimant = heard->get<std::string>();
    const TJSONValue* number = FindJSONMember(tree, kClaimNumberMember);
    if (number != nullptr && number->is_number_unsigned()) claim_number = number->get<uint64_t>();
  } catch (const std::exception& e) {
    WriteNotificationLineFmt(true, "TBrevantoProcessor.UDPRead exception: [%s] %s",
                             {GetExceptionClassName(e), e.what()});
    return;
  }
  ProcessNotifyPacket(packet, peer, claim, claimant, claim_number);
}

void TBrevantoProcessor::ProcessNotifyPacket(const TNotifyPacket& packet, const std::string& peer, bool claim,
                                             const std::string& claimant, uint64_t claim_number) {
  if (packet.guid_receiver != kNotifyChannelGUID || packet.guid_sender == FGUID) return;
  // One notification is one step of the list: a hold of ours cannot be
  // entered or confirmed half-way through it.
  std::lock_guard<std::recursive_mutex> lock(FKKMBusyMutex);
  // From now on a hold of ours may cross one of another instance, and is
  // claimed first. A claim is confirmed only when no datagram was dropped
  // meanwhile, and the system counts our own datagrams that its filter
  // drops: they are read (and ignored) from now on.
  if (!FPeerHeard) FUDP->KeepOwnDatagrams();
  FPeerHeard = true;
  if (packet.kkm_ofd_id == 0 && packet.kkm_status == 255) {
    // Own holds as they stand: a claim not yet confirmed stays a claim.
    std::vector<std::pair<uint32_t, bool>> own;
    WithBusyList([&] {
      for (const auto& entry : FKKMBusyList) {
        if (entry.handler_guid == FGUID) own.emplace_back(entry.ofd_id, entry.claim);
      }
    });
    for (const auto& [ofd_id, own_claim] : own) {
      SendNotification(ofd_id, 1, own_claim, std::string(), own_claim ? OpenClaimNumber(ofd_id) : 0);
    }
    return;
  }
  if (packet.kkm_status == 0) {
    // Only the holder may release its entry: a release from anyone else
    // would let two requests work on one register.
    bool held_by_sender = false;
    for (const auto& entry : FKKMBusyList) {
      if (entry.ofd_id == packet.kkm_ofd_id) {
        held_by_sender = entry.handler_guid == packet.guid_sender;
        break;
      }
    }
    if (held_by_sender) FKKMList_Delete(packet.kkm_ofd_id);
  } else if (packet.kkm_status == 1) {
    HoldAnnounced(packet.kkm_ofd_id, packet.guid_sender, peer, claim);
    if (claim && packet.kkm_ofd_id != 0) {
      // Answered: with our hold (said by HoldAnnounced) when it goes
      // first, as heard otherwise.
      if (!OwnsKKMEntry(packet.kkm_ofd_id)) {
        SendNotification(packet.kkm_ofd_id, kClaimHeardStatus, false, packet.guid_sender, claim_number);
      }
    }
  } else if (packet.kkm_status == kClaimHeardStatus) {
    ClaimHeard(packet.kkm_ofd_id, packet.guid_sender, claimant, claim_number);
  }
}

bool TBrevantoProcessor::OwnsKKMEntry(uint32_t ofd_id) const {
  return std::any_of(FKKMBusyList.begin(), FKKMBusyList.end(), [&](const TKKMBusyRecord& entry) {
    return entry.ofd_id == ofd_id && entry.handler_guid == FGUID;
  });
}

void TBrevantoProcessor::ClaimHeard(uint32_t ofd_id, const std::string& sender, const std::string& claimant,
                                    uint64_t claim_number) {
  std::lock_guard<std::mutex> lock(FClaimMutex);
  if (FAnsweringPeers.size() < kMaxAnsweringPeers) FAnsweringPeers.insert(sender);
  if (claimant != FGUID) return;
  const auto it = FOpenClaims.find(ofd_id);
  if (it == FOpenClaims.end()) return;
  // An answer without a number comes from an instance that does not echo
  // it yet: taken as before.
  if (claim_number != 0 && claim_number != it->second.number) return;
  it->second.awaited.erase(sender);
  if (it->second.awaited.empty()) FClaimAnswered.notify_all();
}

uint64_t TBrevantoProcessor::OpenClaimNumber(uint32_t ofd_id) {
  std::lock_guard<std::mutex> lock(FClaimMutex);
  const auto it = FOpenClaims.find(ofd_id);
  return it == FOpenClaims.end() ? 0 : it->second.number;
}

void TBrevantoProcessor::OwnClaimGaveWay(uint32_t ofd_id) {
  std::lock_guard<std::mutex> lock(FClaimMutex);
  const auto it = FOpenClaims.find(ofd_id);
  if (it == FOpenClaims.end()) return;
  it->second.gave_way = true;
  FClaimAnswered.notify_all();
}

void TBrevantoProcessor::AwaitClaimAnswers(uint32_t ofd_id, std::chrono::steady_clock::time_point sent) {
  std::vector<std::string> silent;
  {
    std::unique_lock<std::mutex> lock(FClaimMutex);
    const auto it = FOpenClaims.find(ofd_id);
    if (it == FOpenClaims.end()) return;
    TOpenClaim& open = it->second;
    FClaimAnswered.wait_until(lock, sent + FClaimAnswerLimit,
                              [&] { return open.gave_way || open.awaited.empty(); });
    if (!open.gave_way) {
      for (const std::string& peer : open.awaited) {
        FAnsweringPeers.erase(peer);
        silent.push_back(peer);
      }
    }
    FOpenClaims.erase(it);
  }
  for (const std::string& peer : silent) {
    WriteNotificationLineFmt(true, "Register %d: instance %s did not answer our claim within %d ms and is no longer "
                             "waited for",
                             {ofd_id, peer, static_cast<int64_t>(FClaimAnswerLimit.count())});
  }
}

void TBrevantoProcessor::HoldAnnounced(uint32_t ofd_id, const std::string& sender, const std::string& address,
                                       bool claim) {
  if (ofd_id == 0) return;
  const auto now = std::chrono::steady_clock::now();
  auto it = std::find_if(FKKMBusyList.begin(), FKKMBusyList.end(),
                         [&](const TKKMBusyRecord& entry) { return entry.ofd_id == ofd_id; });
  if (it == FKKMBusyList.end()) {
    AddBusyEntry(ofd_id, sender, address, claim, now);
    return;
  }
  TKKMBusyRecord& entry = *it;
  if (entry.handler_guid == sender) {
    // Announced again (confirmed, or in answer to a roll call): it lives.
    entry.claim = claim;
    entry.heard = now;
    entry.asked = TKKMBusyRecord::TTime();
    return;
  }
  const bool own = entry.handler_guid == FGUID;
  const std::string holder = entry.handler_guid;
  const bool holder_claim = entry.claim;
  if (KKMHoldGoesFirst(sender, claim, holder, holder_claim)) {
    entry.handler_guid = sender;
    entry.handler_address = address;
    entry.claim = claim;
    entry.heard = now;
    entry.asked = TKKMBusyRecord::TTime();
    if (own) {
      // Our claim is not worked: the claimant finds the entry gone when its
      // window ends and waits for the new holder's release. Released aloud,
      // so that an instance that missed the other claim does not keep ours.
      WriteNotificationLineFmt(false, "Register %d: our claim gives way to the hold of instance %s", {ofd_id, sender});
      DoNotifyAboutKKMStatus(ofd_id, 0);
      OwnClaimGaveWay(ofd_id);
    } else {
      WriteNotificationLineFmt(false, "Register %d: hold of instance %s gives way to the hold of instance %s",
                               {ofd_id, holder, sender});
    }
    return;
  }
  if (!own) {
    WriteNotificationLineFmt(false, "Register %d: hold of instance %s gives way to the hold of instance %s",
                             {ofd_id, sender, holder});
    return;
  }
  if (holder_claim) {
    // Crossing claims, ours first: ours is said again in case the other
    // instance missed it; on it, that instance gives way.
    WriteNotificationLineFmt(false, "Register %d: the claim of instance %s gives way to ours", {ofd_id, sender});
    SendNotification(ofd_id, 1, true, std::string(), OpenClaimNumber(ofd_id));
  } else if (claim) {
    // A claim that comes after ours was confirmed (its instance had not
    // heard our hold yet): our hold is said again, and the claimant, still
    // in its window, gives way.
    WriteNotificationLineFmt(false, "Register %d: the claim of instance %s answered with our hold", {ofd_id, sender});
    DoNotifyAboutKKMStatus(ofd_id, 1);
  } else {
    // Two confirmed holds: the other instance worked the register without
    // having heard ours (it took it as a lone instance, or notifications
    // were lost). Nothing can undo that; it is said loudly.
    WriteNotificationLineFmt(true, "Register %d: held here and, at the same time, by instance %s", {ofd_id, sender});
  }
}
