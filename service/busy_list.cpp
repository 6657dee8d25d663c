// The busy list of registers and the UDP notifications that keep the lists
// of cooperating instances in step. The list is touched only on the main
// thread; the broadcasts go out on the calling thread afterwards.
#include "foundation/json.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

// Fixed for every instance that is to cooperate.
const char* const kNotifyChannelGUID = "6E0F3B1A9C4D4F7E8A2B5C6D7E8F9012";

void TBrevantoProcessor::DoNotifyAboutKKMStatus(uint32_t ofd_id, uint8_t status) {
  try {
    TNotifyPacket packet;
    packet.guid_sender = FGUID;
    packet.guid_receiver = kNotifyChannelGUID;
    packet.kkm_ofd_id = ofd_id;
    packet.kkm_status = status;
    FUDP->Broadcast(FNotifySeal.Seal(ToJSONText(packet)));
  } catch (const std::exception& e) {
    WriteProcessorInfoFmt("TBrevantoProcessor.DoNotifyAboutKKMStatus exception: [%s] %s",
                          {GetExceptionClassName(e), e.what()});
  }
}

bool TBrevantoProcessor::EnterKKM(uint32_t ofd_id, const std::string& guid, const std::string& address) {
  // Register 0 names no register: it is never entered, so never announced.
  if (ofd_id == 0) return false;
  bool entered = false;
  RunSynchronized([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.ofd_id == ofd_id) return;
    }
    TKKMBusyRecord record;
    record.ofd_id = ofd_id;
    record.handler_guid = guid;
    record.handler_address = address;
    FKKMBusyList.push_back(std::move(record));
    entered = true;
  });
  return entered;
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
  RunSynchronized([&] {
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
  RunSynchronized([&] {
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
  RunSynchronized([&] {
    for (const auto& entry : FKKMBusyList) {
      if (entry.handler_guid == FGUID) own.push_back(entry.ofd_id);
    }
  });
  return own;
}

std::vector<TKKMBusyRecord> TBrevantoProcessor::BusyListSnapshot() {
  std::vector<TKKMBusyRecord> copy;
  RunSynchronized([&] { copy = FKKMBusyList; });
  return copy;
}

void TBrevantoProcessor::UDPRead(const std::string& data, const std::string& peer) {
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
  try {
    TJSONValue tree;
    try {
      tree = ParseJSON(*opened);
    } catch (const EJSONParseError&) {
      return;  // not JSON: not meant for us
    }
    FromJSONTree(tree, packet);
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("TBrevantoProcessor.UDPRead exception: [%s] %s", {GetExceptionClassName(e), e.what()});
    return;
  }
  ProcessNotifyPacket(packet, peer);
}

void TBrevantoProcessor::ProcessNotifyPacket(const TNotifyPacket& packet, const std::string& peer) {
  if (packet.guid_receiver != kNotifyChannelGUID || packet.guid_sender == FGUID) return;
  if (packet.kkm_ofd_id == 0 && packet.kkm_status == 255) {
    for (uint32_t ofd_id : CheckBusyList()) DoNotifyAboutKKMStatus(ofd_id, 1);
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
    FKKMList_Add(packet.kkm_ofd_id, packet.guid_sender, peer);
  }
}
