// The processor's life: creation (settings written back, version lines, the
// servers configured, the roll call), Start (database file, tables, default
// Administrator, HTTP binding) and destruction.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

#include "foundation/db_objects.h"
#include "foundation/helpers.h"
#include "foundation/uDBUtils.h"
#include "foundation/uUtils.h"
#include "service/uBrevanto.h"

std::unique_ptr<TBrevantoProcessor> Processor;

namespace {

std::string OSVersionText() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

bool HasDbExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot);
  return ext.size() == 3 && AsciiLower(ext[1]) == 'd' && AsciiLower(ext[2]) == 'b';
}

}  // namespace

void TBrevantoProcessor::WriteProcessorLog(const std::string& text) { WriteMainLog(text, ltGeneral); }

void TBrevantoProcessor::WriteProcessorLogFmt(const std::string& format, TLogArgs args) {
  WriteMainLogFmt(format, args, ltGeneral);
}

void TBrevantoProcessor::WriteProcessorInfoFmt(const std::string& format, TLogArgs args) {
  WriteMainLogFmt(format, args, ltInfo);
}

void TBrevantoProcessor::WriteProcessorError(const std::string& text) { WriteMainLog(text, ltError); }

void TBrevantoProcessor::WriteProcessorErrorFmt(const std::string& format, TLogArgs args) {
  WriteMainLogFmt(format, args, ltError);
}

uint8_t TBrevantoProcessor::GetResponseCodeByLocalState(TKKMLocalState state) {
  return state == lsOK ? rcOk : rcKkmLockedDueToValuesConflict;
}

std::string TBrevantoProcessor::GetDBName(const std::string& prefix) {
  const std::string folder = GetAppFolder();
  std::vector<std::string> kept;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (HasDbExtension(name) && StartsWithIgnoringAsciiCase(name, prefix)) kept.push_back(name);
    }
    closedir(dir);
  }
  if (kept.empty()) {
    return folder + "/" + prefix + std::to_string(LocalMillisSince1970()) + "V1.db";
  }
  // Ordinal comparison: for names made by the rule above, the greatest is
  // the most recently made file.
  return folder + "/" + *std::max_element(kept.begin(), kept.end());
}

TBrevantoProcessor::TBrevantoProcessor() {
  WriteProcessorLog("TBrevantoProcessor.Create: [GUID] = " + FGUID);
  // A mistyped operator port would otherwise show only at the first fiscal
  // request, failing every one behind a service that answers as started;
  // read now, it refuses the start (the notification settings likewise,
  // below).
  (void)ofd::TLinkSettings::FromEnvironment();
  FExceptionCount = 0;
  FStarted = false;
  SaveSettings();
  FhttpPort = FSettings.http_port;

  WriteProcessorLogFmt("Protocol version: %s", {"2.0.2"});
  for (const auto& name : GetPlatformNames()) WriteProcessorLogFmt("Platform: %s", {name});
  WriteProcessorLogFmt("OS version: %s", {OSVersionText()});
  WriteProcessorLogFmt("Build configuration: %s %s", {"", "WORKSTATION [TEST]"});
  WriteProcessorLog("BrevantoVersion: 1.0.9");
  WriteProcessorLog("BrevantoVersionDate: 20240416");

  FServer = std::make_unique<brevanto::THttpServer>();
  FServer->SetHandler([this](const brevanto::THttpRequest& rq, brevanto::THttpResponse& rs) {
    HTTPCommandGet(rq, rs);
  });
  FServer->SetErrorHandler([this](const std::string& kind, const std::string& message) {
    HTTPException(kind, message);
  });
  FServer->SetDefaultPort(80);
  FServer->SetBusyResponse(BusyResponse());

  FUDP = std::make_unique<brevanto::TUdpTransport>(brevanto::TUdpTransport::PortFromEnvironment(),
                                                   brevanto::TUdpTransport::BroadcastAddressFromEnvironment());
  // Its own notifications would only be read to be ignored (until another
  // instance is heard: see ProcessNotifyPacket).
  FUDP->SetSkipOwnDatagrams(true);
  FUDP->SetHandler([this](const std::string& data, const std::string& peer) {
    // Handled on the receiver's thread: the busy list has its own lock.
    UDPRead(data, peer);
  });

  FKKMBusyList.clear();
  // The roll call; its send also starts the UDP receiver.
  DoNotifyAboutKKMStatus(0, 255);
  WriteProcessorLog("TBrevantoProcessor.Create: OK");
}

TBrevantoProcessor::~TBrevantoProcessor() {
  try {
    WriteProcessorLog("TBrevantoProcessor.Destroy");
  } catch (...) {
    // A destructor must not throw, for a log line least of all.
  }
  // The monitor and the replay and initialisation threads end before the
  // servers go; they may wait in hand-offs to this (main) thread meanwhile.
  StopBackgroundWork();
  // Connection and receiver threads may wait in a hand-off to this (main)
  // thread; keep serving hand-offs while waiting for them.
  const auto pump = [] { ProcessSynchronizedCalls(); };
  try {
    if (FServer) FServer->Deactivate(pump);
  } catch (...) {
    // A destructor must not throw; the UDP receiver is still stopped below.
  }
  try {
    if (FUDP) FUDP->Deactivate(pump);
  } catch (...) {
    // A destructor must not throw.
  }
}

bool TBrevantoProcessor::Stop() {
  FServer->Deactivate([] { ProcessSynchronizedCalls(); });
  return true;
}

bool TBrevantoProcessor::Start() {
  WriteProcessorLog("TBrevantoProcessor.Start");
  DefaultDBDriver = DBDriverFromName("SQLite");
  try {
    ActualizeStorage();
  } catch (const std::exception& e) {
    WriteProcessorErrorFmt("Unable to actualize storage: [%s] %s", {GetExceptionClassName(e), e.what()});
    return false;
  }
  if (DefaultDBDriver == diSQLite) {
    if (!PrepareDBConnection_SQLite(GetDBName("BLVNT"), kBrevantoDBConnection)) return false;
  }
  {  // freed before the default Administrator is looked for on a connection of its own
    TDBConnectionPtr connection;
    CreateDBConnection(kBrevantoDBConnection, connection);
    if (!CreateTableForClass(connection, "TKKMObject", false) ||
        !CreateTableForClass(connection, "TKKMOperator", false) || !CheckOperationsTable(*connection)) {
      return false;
    }
  }

  EnsureDefaultAdministrator();

  FServer->ClearBindings();
  if (FhttpPort > 0) FServer->AddBinding(std::string(), FhttpPort);

  StartBackgroundMonitor();

  TJSONValue registers = TJSONValue::array();
  TDBConnectionPtr list_connection = GetDBConnection(kBrevantoDBConnection);
  DBObjectListLoad(list_connection, "TKKMObject", registers, true);
  if (registers.is_array() && !registers.empty()) {
    // Each register's row is known from here on: its initialisation and
    // its first requests read that row instead of the whole table again.
    for (const TJSONValue& stored : registers) FKKMRowKeys.Remember(stored);
    {
      std::lock_guard<std::mutex> lock(FBackgroundMutex);
      for (TJSONValue& stored : registers) FInitLine.push_back(std::move(stored));
    }
    const std::size_t workers = std::min(kMaxInitWorkers, registers.size());
    for (std::size_t i = 0; i < workers; ++i) StartBackgroundTask([this] { InitWorker(); });
    WriteProcessorLogFmt("KKM list initialization started [%d]", {static_cast<int>(registers.size())});
  } else {
    WriteProcessorLog("KKM list is empty, initialization not started.");
  }

  FServer->Activate();
  FStarted = true;
  return true;
}
