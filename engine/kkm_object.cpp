// The register object's lifecycle, accessors, idle mark, bindings and log.
#include <algorithm>
#include <exception>

#include "engine/kkm_queue.h"
#include "engine/kkm_store.h"
#include "engine/uKKM.h"

TKKMObject::TKKMObject() : FOperationQueue(std::make_unique<TKKMOperationQueue>()) {
  ResetIdleTime(0);
}

TKKMObject::~TKKMObject() {
  // Clean-up order: queue, save and connection, registration information,
  // ads. Nothing may escape: a failed save keeps the row's previous content.
  FOperationQueue.reset();
  if (FDConnection) {
    try {
      SaveKKMObjectRow(*FDConnection, *this);
    } catch (...) {
      // A destructor must not throw; the row keeps what it held.
    }
    FDConnection.reset();
  }
  reg_info.reset();
  ads_info.clear();
}

void TKKMObject::SetDBConnectionName(const std::string& AValue) {
  ResetIdleTime(60000);
  if (AValue.empty()) {
    FDConnection.reset();
  } else if (!FDConnection) {
    FDConnection = GetDBConnection(AValue);
  }
  ResetIdleTime(0);
}

void TKKMObject::SetLocalState(TKKMLocalState value) {
  WriteKKMLogFmt("KKM lock state changed: %d", {static_cast<int>(value)});
  local_state = value;
  ResetIdleTime(0);
}

void TKKMObject::ResetIdleTime(uint16_t ASeconds) {
  FIdleTimeStart = MSecsToDateTime(DateTimeToMSecs(ClockNow()) + int64_t{ASeconds} * 1000);
}

bool TKKMObject::isIdle(int32_t AValue) const {
  const int64_t elapsed = DateTimeToMSecs(ClockNow()) - DateTimeToMSecs(FIdleTimeStart);
  return elapsed >= AValue;
}

bool TKKMObject::SortBindings(const std::vector<int64_t>& AddList, const std::vector<int64_t>& ExcludeList) {
  if (bindings.empty() && AddList.empty()) return false;
  const size_t old_length = bindings.size();
  std::vector<int64_t> work(AddList);
  work.insert(work.end(), bindings.begin(), bindings.end());

  bool changed = false;
  size_t i = 0;
  while (i < work.size()) {
    const int64_t value = work[i];
    const bool excluded = std::find(ExcludeList.begin(), ExcludeList.end(), value) != ExcludeList.end();
    const bool repeated = std::find(work.begin() + static_cast<std::ptrdiff_t>(i) + 1, work.end(), value) != work.end();
    if (excluded || repeated) {
      // Overwrite with the last element and look at this index again.
      work[i] = work.back();
      work.pop_back();
      changed = true;
    } else {
      ++i;
    }
  }
  bindings = std::move(work);
  if (!changed) changed = bindings.size() != old_length;
  if (changed) std::sort(bindings.begin(), bindings.end());
  return changed;
}

void TKKMObject::UpdateKKMLogFileName() {
  FLogFileName = GetLogFileName("kkm_" + std::to_string(ofd_id));
}

void TKKMObject::WriteKKMLog(const std::string& text) {
  UpdateKKMLogFileName();
  WriteLog(FLogFileName, text, ltInfo);
}

void TKKMObject::WriteKKMLogFmt(const std::string& format, TLogArgs args) {
  UpdateKKMLogFileName();
  WriteLogFmt(FLogFileName, format, args, ltInfo);
}
