// End-to-end load benchmark: build/brevanto as a child process, driven over
// HTTP on loopback by N client threads, with the fake operator in this
// process on 127.0.0.1, beside the floor of the same work measured in the
// same run: one durable SQLCipher commit of a journal row plus one bare TCP
// exchange of the receipt's frame with the same fake operator, per receipt.
//
// Cases (each service case on a freshly started service with an empty
// journal; each repeated per round, ratios are the medians of the rounds):
//   - 1 register, 1 client, against the one-thread floor;
//   - 8 registers, 8 clients (one each), against the eight-thread floor;
//   - 1 register, 8 clients: rate, p99 and longest wait, and the longest run
//     of answers given to one client in a row;
//   - 1 register, 1 client on an empty journal and on a journal filled with
//     50,000 rows written straight into the database file while its service
//     was stopped: two services, their windows taken in turn, so that the
//     machine's drift during the case falls on both alike; the filled
//     service's resident memory after up to 50,000 more
//     receipts on 8 registers (bounded by time); GetTransactionList over the
//     filled rows, before the windows add theirs (and again, for the memory,
//     after all the receipts);
//   - the offline-queue replay: receipts completed while the operator refuses
//     connections, then the rows per second sent once it is back (the
//     service replays in the background: the wait for its start is bounded),
//     and one receipt sent half-way through the replay.
//
// Every target is printed with PASS or FAIL; the program still exits 0 when
// a target is missed (it measures, it does not judge). It exits 1 only when
// it could not measure (the service did not start, a register was refused).
//
// Options: --quick (one round of short windows, a small replay queue; also
// BREVANTO_BENCH_QUICK=1), --rounds=N, --seconds=S (length of one measured
// window), --journal-rows=N, --replay-rows=N, --replay-start-wait=S,
// --memory-receipts=N, --memory-seconds=S.
// --only=1x1|8x8|1x8 runs just that service case for --seconds, without the
// floor, after printing the service's pid and waiting --attach-wait=S seconds
// (for a profiler to attach), and prints its rate and CPU per receipt;
// --only=list fills the journal and times GetTransactionList --rounds times;
// --only=full runs 1 register, 1 client on a journal filled with
// --journal-rows rows.
// The service's files and the floor's database both lie under /tmp: with
// synchronous FULL every commit waits for the disk, so both follow the same
// disk's flushes.
//
// Nothing leaves the machine: the service gets the loopback settings, its
// own HOME and working directory, and free ports (tests/api/service_process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/ofd_link.h"
#include "tests/api/api_helpers.h"
#include "tests/api/service_process.h"
#include "tests/support/fake_ofd_answers.h"
#include "tests/support/fake_ofd_server.h"
#include "tests/support/journal_rows.h"
#include "tests/support/raw_http_client.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::DateText;
using brevanto::test::FillJournal;
using brevanto::test::InsertRow;
using brevanto::test::kInsertRow;
using brevanto::test::kOperationsTable;
using brevanto::test::OpenLikeTheService;
using brevanto::test::ServiceProcess;
using brevanto::test::TJournalRow;
using brevanto::test::TeaSale;
using brevanto::test::WithPin;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdminPin = "48151623";
constexpr const char* kCashierPin = "55511177";
constexpr uint32_t kFirstOfdId = 5001;
constexpr int kManyClients = 8;
// A client waits this long for an answer: longer than any wait the service
// itself allows a request, so a slow answer is measured and not cut short.
constexpr int kClientTimeoutMs = 120000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Progress(const std::string& line) {
  std::fprintf(stderr, "[bench_e2e] %s\n", line.c_str());
  std::fflush(stderr);
}

// Nearest-rank percentile of `values` (0 for none).
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 50); }

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

struct TOptions {
  int rounds = 3;
  double seconds = 4;
  int journal_rows = 50000;
  int replay_rows = 1000;
  // The service's background pass looks for offline registers about once a
  // minute: a replay may start up to a minute after the operator is back.
  int replay_start_wait_s = 75;
  // The receipt is sent during the replay once half the queue went out, or
  // after this many seconds of replay, whichever comes first.
  int replay_receipt_after_s = 10;
  // Receipts driven through the service before its memory is read, bounded
  // by time: over twice what the 8-register rate here needs, so the count is
  // reached unless the service runs much slower than usual.
  long memory_receipts = 50000;
  double memory_seconds = 75;
  std::string only;  // one service case alone, for profiling
  double attach_wait_s = 0;
};

bool ParseOptions(int argc, char** argv, TOptions& o) {
  const char* quick_env = std::getenv("BREVANTO_BENCH_QUICK");
  bool quick = quick_env != nullptr && std::strcmp(quick_env, "0") != 0 && *quick_env != '\0';
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
  }
  if (quick) {
    o.rounds = 1;
    o.seconds = 1.5;
    o.replay_rows = 200;
    o.replay_receipt_after_s = 5;
    o.memory_seconds = 5;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (arg == "--quick") continue;
    if (const char* v = value("--rounds")) {
      o.rounds = std::max(1, std::atoi(v));
    } else if (const char* s = value("--seconds")) {
      o.seconds = std::max(0.2, std::atof(s));
    } else if (const char* j = value("--journal-rows")) {
      o.journal_rows = std::max(1, std::atoi(j));
    } else if (const char* r = value("--replay-rows")) {
      o.replay_rows = std::max(2, std::atoi(r));
    } else if (const char* w = value("--replay-start-wait")) {
      o.replay_start_wait_s = std::max(1, std::atoi(w));
    } else if (const char* m = value("--memory-receipts")) {
      o.memory_receipts = std::max(1L, std::atol(m));
    } else if (const char* ms = value("--memory-seconds")) {
      o.memory_seconds = std::max(0.2, std::atof(ms));
    } else if (const char* c = value("--only");
               c != nullptr && (std::strcmp(c, "1x1") == 0 || std::strcmp(c, "8x8") == 0 || std::strcmp(c, "1x8") == 0 ||
                                std::strcmp(c, "list") == 0 || std::strcmp(c, "full") == 0)) {
      o.only = c;
    } else if (const char* a = value("--attach-wait")) {
      o.attach_wait_s = std::max(0.0, std::atof(a));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--rounds=N] [--seconds=S] [--journal-rows=N] [--replay-rows=N] "
                   "[--replay-start-wait=S] [--memory-receipts=N] [--memory-seconds=S] [--only=1x1|8x8|1x8|list|full] "
                   "[--attach-wait=S]\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ HTTP client ---

struct TAnswer {
  bool ok = false;  // a whole HTTP answer arrived
  int status = 0;
  int code = -1;  // the envelope's response_code; -1 when there is none
  std::string body;
};

// The envelope's "response_code" read without parsing the whole body, so the
// clients spend as little of the machine as they can.
int ResponseCode(const std::string& body) {
  const std::size_t key = body.find("\"response_code\"");
  if (key == std::string::npos) return -1;
  std::size_t i = key + 15;
  while (i < body.size() && (body[i] == ' ' || body[i] == ':' || body[i] == '\t')) ++i;
  if (i >= body.size() || !(std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '-')) return -1;
  return std::atoi(body.c_str() + i);
}

// Once the head of an HTTP answer is in `head` (and was not before the
// last `before` bytes came), takes room for the whole answer as its
// Content-Length gives it, as a client does: an answer of many megabytes is
// not copied into ever larger buffers as it arrives.
void ReserveForHttpBody(std::string& head, std::size_t before) {
  const std::size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos || head.find("\r\n\r\n") != end) return;
  const std::size_t key = head.find("\r\nContent-Length: ");
  if (key == std::string::npos || key > end) return;
  const unsigned long long length = std::strtoull(head.c_str() + key + 18, nullptr, 10);
  if (length < (1ull << 32)) head.reserve(end + 4 + static_cast<std::size_t>(length));
}

// Reads exactly `size` bytes, or to the end of stream when `size` is 0 with
// `to_end` (an HTTP answer: room for it is taken by its head); false on
// error or when `deadline` passes.
bool ReadFully(int fd, std::string& out, std::size_t size, bool to_end, Clock::time_point deadline) {
  char chunk[65536];
  while (to_end || out.size() < size) {
    const int left_ms = static_cast<int>(Millis(deadline - Clock::now()));
    if (left_ms <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const std::size_t want = to_end ? sizeof chunk : std::min(sizeof chunk, size - out.size());
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return to_end;
    const std::size_t before = out.size();
    out.append(chunk, static_cast<std::size_t>(n));
    if (to_end) ReserveForHttpBody(out, before);
  }
  return true;
}

bool WriteFully(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A TCP connection to 127.0.0.1:`port`; -1 when it cannot be made.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One API call on a connection of its own (the service keeps none alive).
TAnswer Post(uint16_t port, const std::string& operation, const std::string& body,
             int timeout_ms = kClientTimeoutMs) {
  TAnswer a;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const int fd = ConnectLoopback(port);
  if (fd < 0) return a;
  const std::string request = "POST /" + operation + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string raw;
  const bool whole = WriteFully(fd, request.data(), request.size()) && ReadFully(fd, raw, 0, true, deadline);
  ::close(fd);
  // The head is parsed alone and the body taken over from the bytes read:
  // an answer of many megabytes (a long journal listing) copied three more
  // times would weigh in the time measured as much as the service's work.
  const std::size_t head_end = raw.find("\r\n\r\n");
  const brevanto::test::RawHttpAnswer parsed =
      brevanto::test::ParseRawAnswer(head_end == std::string::npos ? raw : raw.substr(0, head_end + 4));
  a.ok = whole && parsed.ok;
  a.status = parsed.status;
  if (head_end != std::string::npos) {
    raw.erase(0, head_end + 4);
    a.body = std::move(raw);
  }
  a.code = ResponseCode(a.body);
  return a;
}

// A cash sale of one item, as a point-of-sale program sends it.
std::string ReceiptBody(uint32_t ofd_id) { return WithPin(kCashierPin, TeaSale(ofd_id, 50, 2, 150)); }

std::string Brief(const TAnswer& a) {
  if (!a.ok) return "no answer";
  return "HTTP " + std::to_string(a.status) + " code " + std::to_string(a.code);
}

// User plus system CPU time of a process so far, in ms (-1 when unreadable).
double ReadCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? ticks * 1000.0 / static_cast<double>(hz) : -1;
}

// VmRSS and VmHWM of a process, in KiB (0 when unreadable).
struct TMemory {
  long rss_kib = 0;
  long hwm_kib = 0;
};

TMemory ReadMemory(pid_t pid) {
  TMemory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

// ------------------------------------------------------ service under test ---

// The service binary with its fake operator on a port of its own, which can
// be closed (the operator refuses connections) and opened again.
class TServiceUnderTest {
 public:
  TServiceUnderTest() : ofd_port_(brevanto::test::FreeTcpPort()) {
    OperatorUp();
    service_.SetEnv("BREVANTO_ADMIN_PIN", kAdminPin);
    service_.SetEnv("BREVANTO_OFD_PORT", std::to_string(ofd_port_));
  }

  void OperatorUp() {
    ofd_ = std::make_unique<fake_ofd::TFakeOFDServer>(ofd_port_);
    ofd_->SetDefault(fake_ofd::AcceptEverything());
  }
  void OperatorDown() { ofd_.reset(); }

  // Starts the service, saves a cashier and `registers` registers, and sends
  // one receipt to each (the first opens the shift).
  bool Start(int registers, std::string* error) {
    if (!service_.Start()) return Fail(error, "the service did not start: " + service_.Output());
    const TAnswer op = Post(port(), "SaveOperator",
                            WithPin(kAdminPin, json{{"ID", 0}, {"name", "Kassir"}, {"access_pin", kCashierPin},
                                                    {"role", 3}}));
    if (op.code != 0) return Fail(error, "SaveOperator: " + Brief(op) + " " + op.body);
    for (int i = 0; i < registers; ++i) {
      const TAnswer kkm =
          Post(port(), "SaveKKM",
               WithPin(kAdminPin, json{{"ofd_id", OfdId(i)}, {"local_name", "Till " + std::to_string(i + 1)}}));
      if (kkm.code != 0 || kkm.status != 200) return Fail(error, "SaveKKM: " + Brief(kkm) + " " + kkm.body);
    }
    registers_ = registers;
    return WarmUp(error);
  }

  // Stops the service (a stopped service keeps its files) and starts it on
  // a new HTTP port; then waits until every register takes receipts again.
  bool Restart(std::string* error) {
    service_.Kill();
    service_.WriteConfigWithPort(brevanto::test::FreeTcpPort());
    if (!service_.Start()) return Fail(error, "the service did not start again: " + service_.Output());
    return WarmUp(error);
  }

  void Stop() { service_.Kill(); }

  // The one database file of the service.
  std::string DatabasePath() const { return service_.DatabaseFile(); }

  static uint32_t OfdId(int i) { return kFirstOfdId + static_cast<uint32_t>(i); }
  uint16_t port() const { return service_.http_port(); }
  pid_t pid() const { return service_.pid(); }
  fake_ofd::TFakeOFDServer& ofd() { return *ofd_; }
  uint16_t ofd_port() const { return ofd_port_; }

 private:
  static bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text.substr(0, 2000);
    return false;
  }

  // A register starts in the background after the service's start: retried
  // until its first receipt is answered.
  bool WarmUp(std::string* error) {
    for (int i = 0; i < registers_; ++i) {
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      TAnswer a;
      for (;;) {
        a = Post(port(), "TradeOperation", ReceiptBody(OfdId(i)));
        if (a.ok && a.code == 0) break;
        if (Clock::now() > deadline) return Fail(error, "no receipt answered on register " +
                                                            std::to_string(OfdId(i)) + ": " + Brief(a) + " " +
                                                            a.body);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return true;
  }

  uint16_t ofd_port_;
  std::unique_ptr<fake_ofd::TFakeOFDServer> ofd_;
  ServiceProcess service_;
  int registers_ = 0;
};

// ------------------------------------------------------------ load driver ---

struct TLoadResult {
  int answered = 0;  // HTTP 200 with response_code 0
  int failed = 0;
  std::string first_failure;
  double seconds = 0;
  std::vector<double> latencies_ms;  // of the answered receipts
  int longest_run = 0;               // most answers to one client in a row
  double cpu_ms = -1;                // the service's CPU time over the window (-1: not read)
  double rate() const { return seconds > 0 ? answered / seconds : 0; }
  double cpu_ms_per_receipt() const { return cpu_ms >= 0 && answered > 0 ? cpu_ms / answered : -1; }
};

// `client_registers[i]` is the register client i sends to. Each client sends
// receipts one after the other until `seconds` have passed (or, with
// `max_receipts` above 0, until that many were sent by all); the window ends
// with the last answer.
TLoadResult RunLoad(uint16_t port, const std::vector<uint32_t>& client_registers, double seconds,
                    long max_receipts = 0) {
  struct TDone {
    Clock::time_point at;
    int client;
    double ms;
    bool ok;
  };
  std::mutex mutex;
  std::vector<TDone> done;
  TLoadResult result;
  std::atomic<long> sent_count{0};
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < client_registers.size(); ++c) {
    clients.emplace_back([&, c] {
      const std::string body = ReceiptBody(client_registers[c]);
      std::vector<TDone> mine;
      std::string failure;
      while (Clock::now() < stop && (max_receipts <= 0 || sent_count++ < max_receipts)) {
        const auto sent = Clock::now();
        const TAnswer a = Post(port, "TradeOperation", body);
        const auto at = Clock::now();
        const bool ok = a.ok && a.status == 200 && a.code == 0;
        mine.push_back(TDone{at, static_cast<int>(c), Millis(at - sent), ok});
        if (!ok && failure.empty()) failure = Brief(a) + " " + a.body.substr(0, 300);
      }
      std::lock_guard<std::mutex> lock(mutex);
      done.insert(done.end(), mine.begin(), mine.end());
      if (!failure.empty() && result.first_failure.empty()) result.first_failure = failure;
    });
  }
  for (auto& t : clients) t.join();
  std::sort(done.begin(), done.end(), [](const TDone& a, const TDone& b) { return a.at < b.at; });
  int run = 0;
  int last_client = -1;
  for (const TDone& d : done) {
    if (d.ok) {
      ++result.answered;
      result.latencies_ms.push_back(d.ms);
    } else {
      ++result.failed;
    }
    run = d.client == last_client ? run + 1 : 1;
    last_client = d.client;
    result.longest_run = std::max(result.longest_run, run);
  }
  result.seconds = done.empty() ? 0 : Seconds(done.back().at - start);
  return result;
}

// ------------------------------------------------------------------ floor ---

// One exchange with the operator on a connection of its own, as bare as it
// gets: connect, write the frame, read the 18-byte header and the payload it
// announces, close.
bool BareExchange(uint16_t port, const ofd::TBytes& frame, std::string* answer_payload) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  std::string header;
  bool ok = WriteFully(fd, frame.data(), frame.size()) && ReadFully(fd, header, ofd::kHeaderSize, false, deadline);
  if (ok) {
    const THeader h = ofd::DecodeHeader(reinterpret_cast<const std::uint8_t*>(header.data()));
    ok = h.Size >= ofd::kHeaderSize && h.Size <= ofd::kMaxFrameSize;
    std::string payload;
    ok = ok && ReadFully(fd, payload, h.Size - ofd::kHeaderSize, false, deadline);
    if (ok && answer_payload != nullptr) *answer_payload = std::move(payload);
  }
  ::close(fd);
  return ok;
}

struct TFloorResult {
  int receipts = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
  double rate() const { return seconds > 0 ? receipts / seconds : 0; }
};

// The floor of one receipt: one durable commit of its journal row and one
// exchange of its frame. Each thread keeps its connection and statement for
// the whole run; commits on the file take one lock in this process first, as
// the service's writers do.
class TFloor {
 public:
  TFloor(ofd::TBytes frame, uint16_t ofd_port) : frame_(std::move(frame)), ofd_port_(ofd_port) {}

  bool Prepare(std::string* error) {
    std::string answer;
    if (!BareExchange(ofd_port_, frame_, &answer)) {
      *error = "the fake operator did not answer the floor's exchange";
      return false;
    }
    row_.request.assign(frame_.begin() + ofd::kHeaderSize, frame_.end());
    row_.response = answer;
    return true;
  }

  std::size_t request_bytes() const { return row_.request.size(); }
  std::size_t response_bytes() const { return row_.response.size(); }

  TFloorResult Run(int threads, double seconds) {
    TFloorResult result;
    // Beside the service's own files (tests/api/service_process).
    std::string dir = "/tmp/brevanto-floor-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) return result;
    // The service's name pattern: the password is derived from the name.
    const std::string path = dir + "/BLVNT" + std::to_string(std::time(nullptr)) + "000V1.db";
    std::string error;
    if (sqlite3* db = OpenLikeTheService(path, &error)) {
      sqlite3_exec(db, kOperationsTable, nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
    std::mutex commit_lock;
    std::mutex mutex;
    std::condition_variable gate;
    int opened = 0;
    bool go = false;
    std::atomic<int> failed{0};
    Clock::time_point start, stop, last;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<double> mine;
        // Connections and statements are made before the clock starts.
        sqlite3* db = OpenLikeTheService(path, nullptr);
        sqlite3_stmt* insert = nullptr;
        const bool usable = db != nullptr && sqlite3_prepare_v2(db, kInsertRow, -1, &insert, nullptr) == SQLITE_OK;
        {
          std::unique_lock<std::mutex> lock(mutex);
          ++opened;
          gate.notify_all();
          gate.wait(lock, [&] { return go; });
        }
        if (!usable) {
          ++failed;
          sqlite3_finalize(insert);
          sqlite3_close_v2(db);
          return;
        }
        int64_t number = 0;
        Clock::time_point end = Clock::now();
        while (Clock::now() < stop) {
          const auto begin = Clock::now();
          const std::string date = DateText(std::chrono::system_clock::now());
          bool ok;
          {
            std::lock_guard<std::mutex> lock(commit_lock);
            ok = InsertRow(insert, row_, date, ++number);
          }
          ok = ok && BareExchange(ofd_port_, frame_, nullptr);
          end = Clock::now();
          if (ok) {
            mine.push_back(Millis(end - begin));
          } else {
            ++failed;
          }
        }
        sqlite3_finalize(insert);
        sqlite3_close_v2(db);
        std::lock_guard<std::mutex> lock(mutex);
        result.latencies_ms.insert(result.latencies_ms.end(), mine.begin(), mine.end());
        last = std::max(last, end);
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      gate.wait(lock, [&] { return opened == threads; });
      start = last = Clock::now();
      stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      go = true;
      gate.notify_all();
    }
    for (auto& w : workers) w.join();
    result.receipts = static_cast<int>(result.latencies_ms.size());
    result.failed = failed;
    result.seconds = Seconds(last - start);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
  }

 private:
  ofd::TBytes frame_;
  uint16_t ofd_port_;
  TJournalRow row_;
};

// ----------------------------------------------------------------- report ---

std::string Fmt(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

struct TTarget {
  std::string what;
  std::string value;
  std::string target;
  bool pass;
  bool measured;
  std::string note;  // what limits the measurement, if anything
};

TTarget Target(std::string what, std::string value, std::string target, bool pass, bool measured = true,
               std::string note = std::string()) {
  return TTarget{std::move(what), std::move(value), std::move(target), pass, measured, std::move(note)};
}

void PrintTargets(const std::vector<TTarget>& targets) {
  std::printf("\n%-62s %-22s %-16s %s\n", "target", "measured", "required", "result");
  for (const TTarget& t : targets) {
    std::printf("%-62s %-22s %-16s %s%s%s\n", t.what.c_str(), t.value.c_str(), t.target.c_str(),
                !t.measured ? "FAIL (not measured)" : t.pass ? "PASS" : "FAIL", t.note.empty() ? "" : " ",
                t.note.c_str());
  }
}

std::string LatencyText(const std::vector<double>& ms) {
  return "p50 " + Fmt("%.2f", Percentile(ms, 50)) + " ms, p99 " + Fmt("%.2f", Percentile(ms, 99)) +
         " ms, max " + Fmt("%.1f", Max(ms)) + " ms";
}

// ----------------------------------------------------------------- phases ---

struct TRound {
  TFloorResult floor1, floor8;
  TLoadResult one_one, eight_eight, one_eight;
};

bool RunRound(const TOptions& o, int number, TRound& round, std::string* error) {
  Progress("round " + std::to_string(number) + ": 1 register, 1 client");
  {
    TServiceUnderTest svc;
    if (!svc.Start(1, error)) return false;
    // The floor exchanges the very frame the service sent for a receipt.
    const auto requests = svc.ofd().Requests();
    if (requests.empty()) {
      *error = "the fake operator recorded no request";
      return false;
    }
    THeader header = requests.back().header;
    const ofd::TBytes frame = ofd::BuildFrame(header, requests.back().payload.data(), requests.back().payload.size());
    const double cpu_before = ReadCpuMs(svc.pid());
    round.one_one = RunLoad(svc.port(), {TServiceUnderTest::OfdId(0)}, o.seconds);
    const double cpu_after = ReadCpuMs(svc.pid());
    if (cpu_before >= 0 && cpu_after >= 0) round.one_one.cpu_ms = cpu_after - cpu_before;
    TFloor floor(frame, svc.ofd_port());
    if (!floor.Prepare(error)) return false;
    Progress("round " + std::to_string(number) + ": floor, 1 and 8 threads (request " +
             std::to_string(floor.request_bytes()) + " B, answer " + std::to_string(floor.response_bytes()) + " B)");
    round.floor1 = floor.Run(1, o.seconds);
    round.floor8 = floor.Run(kManyClients, o.seconds);
  }
  Progress("round " + std::to_string(number) + ": 8 registers, 8 clients");
  {
    TServiceUnderTest svc;
    if (!svc.Start(kManyClients, error)) return false;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kManyClients; ++i) ids.push_back(TServiceUnderTest::OfdId(i));
    round.eight_eight = RunLoad(svc.port(), ids, o.seconds);
  }
  Progress("round " + std::to_string(number) + ": 1 register, 8 clients");
  {
    TServiceUnderTest svc;
    if (!svc.Start(1, error)) return false;
    round.one_eight = RunLoad(svc.port(), std::vector<uint32_t>(kManyClients, TServiceUnderTest::OfdId(0)), o.seconds);
  }
  return true;
}

struct TJournalResult {
  std::vector<TLoadResult> empty, full;
  std::vector<double> list_ms;  // over the filled journal
  std::size_t listed = 0;
  std::vector<double> grown_list_ms;  // over the journal grown by the cases' receipts
  std::size_t grown_listed = 0;
  std::string list_failure;
  TLoadResult memory_load;  // the receipts driven before the memory reading
  TMemory memory;           // after those receipts
  TMemory memory_after_list;
  TMemory memory_settled;  // a second after that: a listing's answer is logged once sent, then freed
  double fill_seconds = 0;
};

// GetTransactionList of the first register with its default period, `times`
// times; stops at the first that is not answered, with r.list_failure said.
void TimeListings(const TServiceUnderTest& svc, int times, std::vector<double>& ms, std::size_t& listed,
                  TJournalResult& r) {
  const std::string list_body = WithPin(kAdminPin, json{{"kkm_ofd_id", TServiceUnderTest::OfdId(0)}});
  for (int i = 0; i < times; ++i) {
    const auto start = Clock::now();
    const TAnswer a = Post(svc.port(), "GetTransactionList", list_body);
    const double took = Millis(Clock::now() - start);
    if (!a.ok || a.status != 200 || a.code != 0) {
      r.list_failure = Brief(a) + " " + a.body.substr(0, 300);
      return;
    }
    ms.push_back(took);
    if (i == 0) {
      try {
        const json envelope = json::parse(a.body);
        listed = envelope.at("response_data").size();
      } catch (const std::exception& e) {
        r.list_failure = std::string("the answer did not parse: ") + e.what();
        return;
      }
    }
  }
}

bool RunJournal(const TOptions& o, TJournalResult& r, std::string* error) {
  // Eight registers on each: the journal cases use the first, the memory
  // reading follows receipts on all of them.
  TServiceUnderTest svc;
  if (!svc.Start(kManyClients, error)) return false;
  // The journal is filled with copies of the last answered receipt: the
  // first register's, whose journal the case measures.
  if (RunLoad(svc.port(), {TServiceUnderTest::OfdId(0)}, 10.0, 1).answered != 1) {
    *error = "the first register did not answer a receipt";
    return false;
  }
  svc.Stop();
  const std::string db = svc.DatabasePath();
  if (db.empty()) {
    *error = "no database file in the service's folder";
    return false;
  }
  Progress("journal: filling " + std::to_string(o.journal_rows) + " rows into " + db);
  const auto fill_start = Clock::now();
  if (!FillJournal(db, o.journal_rows, error)) return false;
  r.fill_seconds = Seconds(Clock::now() - fill_start);
  if (!svc.Restart(error)) return false;
  // Timed over the filled rows alone: the cases below add their receipts to
  // the same register's journal.
  Progress("journal: GetTransactionList with its default period");
  const int windows = o.rounds;
  TimeListings(svc, windows, r.list_ms, r.listed, r);
  {
    // Its own operator, UDP port and folder: the two services do not meet.
    TServiceUnderTest empty;
    if (!empty.Start(kManyClients, error)) return false;
    Progress("journal: 1 register, 1 client on an empty journal and on " + std::to_string(o.journal_rows) +
             " rows, in turn");
    // Each first every other round: neither always runs after the other's
    // load.
    for (int i = 0; i < o.rounds; ++i) {
      for (const bool full : {i % 2 == 1, i % 2 == 0}) {
        if (full) {
          r.full.push_back(RunLoad(svc.port(), {TServiceUnderTest::OfdId(0)}, o.seconds));
        } else {
          r.empty.push_back(RunLoad(empty.port(), {TServiceUnderTest::OfdId(0)}, o.seconds));
        }
      }
    }
  }
  Progress("journal: up to " + std::to_string(o.memory_receipts) + " receipts on 8 registers (at most " +
           Fmt("%.0f", o.memory_seconds) + " s), then the service's memory");
  std::vector<uint32_t> ids;
  for (int i = 0; i < kManyClients; ++i) ids.push_back(TServiceUnderTest::OfdId(i));
  r.memory_load = RunLoad(svc.port(), ids, o.memory_seconds, o.memory_receipts);
  r.memory = ReadMemory(svc.pid());
  Progress("journal: GetTransactionList again, over the grown journal, then the service's memory");
  TimeListings(svc, windows, r.grown_list_ms, r.grown_listed, r);
  r.memory_after_list = ReadMemory(svc.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  r.memory_settled = ReadMemory(svc.pid());
  return true;
}

struct TReplayResult {
  int queued = 0;          // receipts answered while the operator was away
  int queued_offline = 0;  // of them, answered as completed offline
  std::string queue_failure;
  bool started = false;
  double start_wait_s = 0;    // from the operator's return to the first row
  int rows_measured = 0;      // rows sent while nothing waited
  double measured_s = 0;
  double rate = 0;
  bool receipt_sent = false;
  bool receipt_during_replay = false;
  double receipt_ms = 0;
  TAnswer receipt;
  int rows_total = 0;  // rows sent by the end of the bounded wait
  double total_s = 0;
};

bool RunReplay(const TOptions& o, TReplayResult& r, std::string* error) {
  Progress("replay: " + std::to_string(o.replay_rows) + " receipts while the operator refuses connections");
  TServiceUnderTest svc;
  if (!svc.Start(1, error)) return false;
  svc.OperatorDown();
  const std::string body = ReceiptBody(TServiceUnderTest::OfdId(0));
  for (int i = 0; i < o.replay_rows; ++i) {
    const TAnswer a = Post(svc.port(), "TradeOperation", body);
    if (!a.ok || a.code != 0) {
      if (r.queue_failure.empty()) r.queue_failure = Brief(a) + " " + a.body.substr(0, 300);
      continue;
    }
    ++r.queued;
    try {
      if (json::parse(a.body).at("response_data").at("is_offline") == true) ++r.queued_offline;
    } catch (const std::exception&) {
    }
  }
  Progress("replay: " + std::to_string(r.queued_offline) + " receipts completed offline; operator back, waiting up to " +
           std::to_string(o.replay_start_wait_s) + " s for the replay");
  svc.OperatorUp();
  fake_ofd::TFakeOFDServer& ofd = svc.ofd();
  const auto up = Clock::now();
  if (!ofd.WaitForRequests(1, std::chrono::seconds(o.replay_start_wait_s))) return true;
  const auto first = Clock::now();
  r.started = true;
  r.start_wait_s = Seconds(first - up);
  // Rows are counted as the operator reads them; the receipt goes out once
  // half the queue was sent or after a while, whatever comes first.
  std::size_t seen = 1;
  const std::size_t half = static_cast<std::size_t>(std::max(1, r.queued / 2));
  const auto receipt_at = first + std::chrono::seconds(o.replay_receipt_after_s);
  while (seen < half && Clock::now() < receipt_at) {
    if (ofd.WaitForRequests(seen + 1, std::chrono::milliseconds(5))) ++seen;
  }
  const auto trigger = Clock::now();
  r.rows_measured = static_cast<int>(seen);
  r.measured_s = Seconds(trigger - first);
  // The first row arrived at `first`: the rows after it took `measured_s`.
  r.rate = r.measured_s > 0 ? static_cast<double>(seen - 1) / r.measured_s : 0;
  r.receipt_during_replay = seen < static_cast<std::size_t>(r.queued);
  r.receipt_sent = true;
  std::atomic<bool> answered{false};
  std::thread receipt([&] {
    const auto sent = Clock::now();
    r.receipt = Post(svc.port(), "TradeOperation", body);
    r.receipt_ms = Millis(Clock::now() - sent);
    answered = true;
  });
  // Then the rest of the queue, bounded: what the service sends by itself.
  const auto give_up = trigger + std::chrono::seconds(o.replay_receipt_after_s * 2);
  auto last_progress = Clock::now();
  while (Clock::now() < give_up && seen < static_cast<std::size_t>(r.queued)) {
    if (ofd.WaitForRequests(seen + 1, std::chrono::milliseconds(5))) {
      ++seen;
      last_progress = Clock::now();
    } else if (answered && Clock::now() - last_progress > std::chrono::seconds(3)) {
      break;
    }
  }
  receipt.join();
  r.rows_total = static_cast<int>(seen);
  r.total_s = Seconds(Clock::now() - first);
  return true;
}

// GetTransactionList alone (--only=list), for a profiler.
int RunOnlyList(const TOptions& o) {
  TServiceUnderTest svc;
  std::string error;
  if (!svc.Start(1, &error) || (svc.Stop(), false) || !FillJournal(svc.DatabasePath(), o.journal_rows, &error) ||
      !svc.Restart(&error)) {
    std::fprintf(stderr, "bench_e2e: %s\n", error.c_str());
    return 1;
  }
  std::printf("service pid %d\n", static_cast<int>(svc.pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.attach_wait_s));
  const std::string list_body = WithPin(kAdminPin, json{{"kkm_ofd_id", TServiceUnderTest::OfdId(0)}});
  for (int i = 0; i < o.rounds; ++i) {
    const double cpu_before = ReadCpuMs(svc.pid());
    const auto start = Clock::now();
    const TAnswer a = Post(svc.port(), "GetTransactionList", list_body);
    const double ms = Millis(Clock::now() - start);
    std::printf("GetTransactionList: %.1f ms, service CPU %.1f ms, HTTP %d code %d, %zu bytes\n", ms,
                ReadCpuMs(svc.pid()) - cpu_before, a.status, a.code, a.body.size());
  }
  return 0;
}

// One service case alone (--only), for a profiler.
int RunOnly(const TOptions& o) {
  if (o.only == "list") return RunOnlyList(o);
  const int registers = o.only == "8x8" ? kManyClients : 1;
  const int clients = o.only == "1x1" || o.only == "full" ? 1 : kManyClients;
  TServiceUnderTest svc;
  std::string error;
  if (!svc.Start(registers, &error) ||
      (o.only == "full" && ((svc.Stop(), false) || !FillJournal(svc.DatabasePath(), o.journal_rows, &error) ||
                            !svc.Restart(&error)))) {
    std::fprintf(stderr, "bench_e2e: %s\n", error.c_str());
    return 1;
  }
  std::printf("service pid %d\n", static_cast<int>(svc.pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.attach_wait_s));
  std::vector<uint32_t> ids;
  for (int i = 0; i < clients; ++i) ids.push_back(TServiceUnderTest::OfdId(registers == 1 ? 0 : i));
  const double cpu_before = ReadCpuMs(svc.pid());
  TLoadResult r = RunLoad(svc.port(), ids, o.seconds);
  const double cpu_after = ReadCpuMs(svc.pid());
  if (cpu_before >= 0 && cpu_after >= 0) r.cpu_ms = cpu_after - cpu_before;
  std::printf("%s: %.1f receipts/s, %d failed, %s, service CPU %.2f ms per receipt\n", o.only.c_str(), r.rate(),
              r.failed, LatencyText(r.latencies_ms).c_str(), r.cpu_ms_per_receipt());
  return 0;
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) return 2;
  if (!o.only.empty()) return RunOnly(o);
  const double load_before = LoadAverage();
  const auto bench_start = Clock::now();
  std::string error;

  std::vector<TRound> rounds(static_cast<std::size_t>(o.rounds));
  for (int i = 0; i < o.rounds; ++i) {
    if (!RunRound(o, i + 1, rounds[static_cast<std::size_t>(i)], &error)) {
      std::fprintf(stderr, "bench_e2e: %s\n", error.c_str());
      return 1;
    }
  }
  TJournalResult journal;
  if (!RunJournal(o, journal, &error)) {
    std::fprintf(stderr, "bench_e2e: %s\n", error.c_str());
    return 1;
  }
  TReplayResult replay;
  if (!RunReplay(o, replay, &error)) {
    std::fprintf(stderr, "bench_e2e: %s\n", error.c_str());
    return 1;
  }
  const double load_after = LoadAverage();

  // ---- the table
  std::printf("\nBrevanto end to end on loopback: %d round(s), %.1f s per window, %u CPUs, load average %.1f "
              "before and %.1f after, total %.0f s\n",
              o.rounds, o.seconds, std::thread::hardware_concurrency(), load_before, load_after,
              Seconds(Clock::now() - bench_start));
  std::printf("\n%-8s %-22s %10s %8s %-44s %s\n", "round", "case", "receipts/s", "failed", "latency", "note");
  std::vector<double> ratio1, ratio8, p99_one_eight, max_one_eight, run_one_eight;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const TRound& r = rounds[i];
    const std::string n = std::to_string(i + 1);
    const auto row = [&](const char* what, double rate, int failed, const std::vector<double>& ms,
                         const std::string& note) {
      std::printf("%-8s %-22s %10.1f %8d %-44s %s\n", n.c_str(), what, rate, failed, LatencyText(ms).c_str(),
                  note.c_str());
    };
    const double r1 = r.floor1.rate() > 0 ? r.one_one.rate() / r.floor1.rate() : 0;
    const double r8 = r.floor8.rate() > 0 ? r.eight_eight.rate() / r.floor8.rate() : 0;
    ratio1.push_back(r1);
    ratio8.push_back(r8);
    p99_one_eight.push_back(Percentile(r.one_eight.latencies_ms, 99));
    max_one_eight.push_back(Max(r.one_eight.latencies_ms));
    run_one_eight.push_back(r.one_eight.longest_run);
    row("floor, 1 thread", r.floor1.rate(), r.floor1.failed, r.floor1.latencies_ms, "");
    row("floor, 8 threads", r.floor8.rate(), r.floor8.failed, r.floor8.latencies_ms, "");
    row("1 register, 1 client", r.one_one.rate(), r.one_one.failed, r.one_one.latencies_ms,
        "ratio " + Fmt("%.3f", r1) +
            (r.one_one.cpu_ms_per_receipt() >= 0
                 ? ", service CPU " + Fmt("%.2f", r.one_one.cpu_ms_per_receipt()) + " ms per receipt"
                 : std::string()));
    row("8 registers, 8 clients", r.eight_eight.rate(), r.eight_eight.failed, r.eight_eight.latencies_ms,
        "ratio " + Fmt("%.3f", r8));
    row("1 register, 8 clients", r.one_eight.rate(), r.one_eight.failed, r.one_eight.latencies_ms,
        "one client served " + std::to_string(r.one_eight.longest_run) + " times in a row");
    for (const TLoadResult* l : {&r.one_one, &r.eight_eight, &r.one_eight}) {
      if (!l->first_failure.empty()) std::printf("%-8s   first failure: %s\n", n.c_str(), l->first_failure.c_str());
    }
  }

  std::vector<double> empty_rates, full_rates;
  for (const auto& l : journal.empty) empty_rates.push_back(l.rate());
  for (const auto& l : journal.full) full_rates.push_back(l.rate());
  std::printf("\njournal (1 register, 1 client; %d rows filled in %.1f s while the service was stopped)\n",
              o.journal_rows, journal.fill_seconds);
  for (std::size_t i = 0; i < journal.empty.size(); ++i) {
    std::printf("  empty journal, window %zu: %8.1f receipts/s, %s, %d failed\n", i + 1, journal.empty[i].rate(),
                LatencyText(journal.empty[i].latencies_ms).c_str(), journal.empty[i].failed);
  }
  for (std::size_t i = 0; i < journal.full.size(); ++i) {
    std::printf("  %d rows, window %zu: %8.1f receipts/s, %s, %d failed\n", o.journal_rows, i + 1,
                journal.full[i].rate(), LatencyText(journal.full[i].latencies_ms).c_str(), journal.full[i].failed);
    if (!journal.full[i].first_failure.empty()) {
      std::printf("    first failure: %s\n", journal.full[i].first_failure.c_str());
    }
  }
  for (std::size_t i = 0; i < journal.list_ms.size(); ++i) {
    std::printf("  GetTransactionList, default period, over the filled journal: %.1f ms (%zu rows listed)\n",
                journal.list_ms[i], journal.listed);
  }
  for (std::size_t i = 0; i < journal.grown_list_ms.size(); ++i) {
    std::printf("  GetTransactionList, default period, after the receipts of the windows and of the memory "
                "phase: %.1f ms (%zu rows listed)\n",
                journal.grown_list_ms[i], journal.grown_listed);
  }
  if (!journal.list_failure.empty()) std::printf("  GetTransactionList failed: %s\n", journal.list_failure.c_str());
  std::printf("  memory: %d receipts on 8 registers in %.1f s (%d failed), then VmRSS %.1f MiB (peak so far %.1f "
              "MiB); after GetTransactionList VmRSS %.1f MiB (peak %.1f MiB), %.1f MiB a second later\n",
              journal.memory_load.answered, journal.memory_load.seconds, journal.memory_load.failed,
              journal.memory.rss_kib / 1024.0, journal.memory.hwm_kib / 1024.0,
              journal.memory_after_list.rss_kib / 1024.0, journal.memory_after_list.hwm_kib / 1024.0,
              journal.memory_settled.rss_kib / 1024.0);

  std::printf("\nreplay (1 register; %d receipts sent while the operator refused connections, %d of them answered "
              "as completed offline)\n",
              o.replay_rows, replay.queued_offline);
  if (!replay.queue_failure.empty()) std::printf("  first refused receipt: %s\n", replay.queue_failure.c_str());
  if (!replay.started) {
    std::printf("  no row reached the operator within %d s of its return\n", o.replay_start_wait_s);
  } else {
    std::printf("  first row %.1f s after the operator's return; %d rows in %.2f s while nothing waited: %.1f rows/s\n",
                replay.start_wait_s, replay.rows_measured, replay.measured_s, replay.rate);
    std::printf("  receipt sent %s the replay: %s in %.1f ms\n",
                replay.receipt_during_replay ? "during" : "after the end of", Brief(replay.receipt).c_str(),
                replay.receipt_ms);
    std::printf("  %d of %d rows sent %.1f s after the first (the wait is bounded)\n", replay.rows_total,
                replay.queued, replay.total_s);
  }

  // ---- the targets
  std::vector<TTarget> targets;
  const double m1 = Median(ratio1), m8 = Median(ratio8);
  targets.push_back(Target("1 register, 1 client: service / floor (median)", Fmt("%.3f", m1), ">= 0.5", m1 >= 0.5));
  targets.push_back(
      Target("8 registers, 8 clients: service / 8-thread floor (median)", Fmt("%.3f", m8), ">= 0.5", m8 >= 0.5));
  const double p99 = Median(p99_one_eight), worst = Max(max_one_eight);
  targets.push_back(Target("1 register, 8 clients: p99 wait (median)", Fmt("%.1f ms", p99), "< 50 ms", p99 < 50));
  targets.push_back(Target("1 register, 8 clients: longest wait (worst of all rounds)", Fmt("%.1f ms", worst),
                           "<= 1000 ms", worst <= 1000));
  const double me = Median(empty_rates), mf = Median(full_rates);
  const double journal_ratio = me > 0 ? mf / me : 0;
  targets.push_back(Target(std::to_string(o.journal_rows) + " journal rows / empty journal, receipts/s (medians)",
                           Fmt("%.3f", journal_ratio) + " (" + Fmt("%.1f", mf) + "/" + Fmt("%.1f", me) + ")",
                           ">= 0.9", journal_ratio >= 0.9));
  targets.push_back(Target("replay while nothing waits", Fmt("%.1f rows/s", replay.rate), ">= 200 rows/s",
                           replay.rate >= 200, replay.started));
  targets.push_back(Target("receipt during the replay answered (code 0)",
                           replay.receipt.ok ? Fmt("%.1f ms", replay.receipt_ms) + ", code " +
                                                   std::to_string(replay.receipt.code)
                                             : "no answer",
                           "<= 1000 ms",
                           replay.receipt.ok && replay.receipt.code == 0 && replay.receipt_ms <= 1000 &&
                               replay.receipt_during_replay,
                           replay.started));
  const double list = Median(journal.list_ms);
  targets.push_back(Target("GetTransactionList over " + std::to_string(o.journal_rows) + " rows (median)",
                           Fmt("%.1f ms", list), "< 300 ms", list < 300, !journal.list_ms.empty()));
  // The journal holds the filled receipts; those sent through the service
  // are bounded by time and said in the line.
  const double rss_mib = journal.memory.rss_kib / 1024.0;
  const long sent = journal.memory_load.answered;
  targets.push_back(Target("service VmRSS, " + std::to_string(o.journal_rows) + " rows + " + std::to_string(sent) +
                               " receipts over HTTP",
                           Fmt("%.1f MiB", rss_mib), "< 64 MiB", rss_mib < 64, journal.memory.rss_kib > 0,
                           sent < o.memory_receipts ? "(only " + std::to_string(sent) + " of " +
                                                          std::to_string(o.memory_receipts) +
                                                          " receipts within the time bound)"
                                                    : std::string()));
  PrintTargets(targets);
  std::printf("\nlongest run of answers to one client with 8 clients on one register (median): %.0f\n",
              Median(run_one_eight));
  if (load_before > std::thread::hardware_concurrency() || load_after > std::thread::hardware_concurrency()) {
    std::printf("note: the machine was loaded (load average above its CPU count): the figures are noisy.\n");
  }
  return 0;
}
