// What one command costs whose "params" is a text holding a large TOML document (15.9 MB
// by default): the time to read the envelope and map its params onto a command record,
// the resident memory at its peak, and what stays resident once everything is freed,
// without and with the memory given back as the cloud link does after a command of more
// than 1 MiB (ahu::async::GiveBackFreedMemory). Beside it, its floor: the same payload
// read as an envelope only, the part every command pays. Each figure is the median of
// the runs with min and max; every run is a process of its own, so that none inherits
// another's heap.
//
// Usage: params-bench [--bytes N] [--runs R]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/blocking.h"
#include "base/json/json.h"
#include "nimbra-sdk/protocal/read.h"
#include "schema/requests.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// Lets VmHWM start again from the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A TOML document of about `bytes` bytes: the key the command reads, then filler keys.
std::string TomlDocument(size_t bytes) {
  std::string doc = "temp = 22\n";
  doc.reserve(bytes + 32);
  for (size_t i = 0; doc.size() < bytes; ++i) {
    doc += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  return doc;
}

std::string Envelope(const std::string& params) {
  std::string out = R"({"action":"devSend","deviceCode":"gw","subDeviceId":"AHU-1","msgId":1,)";
  out += R"("timestamp":1,"data":{"cmd":"setTemp","params":)";
  ahu::json::AppendQuoted(out, params);
  return out + "}}";
}

struct Figures {
  double ms = 0;
  double peakMb = 0;   // above the resident size before
  double afterMb = 0;  // above it, once everything is freed
  bool mapped = false;
};

enum class Run {
  Floor,     // read the envelope only
  Mapped,    // and map the params as the handler does
  GaveBack,  // and give the freed memory back
};

// One run in this process.
Figures RunOnce(const std::string& payload, Run run) {
  Figures f;
  const long before = StatusKb("VmRSS");
  ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  {
    nimbra::protocal::CloudSend envelope;
    std::string error;
    if (nimbra::protocal::ReadCloudSend(payload, envelope, error) ==
            nimbra::protocal::EnvelopeRead::Envelope &&
        envelope.Data) {
      if (run != Run::Floor) {
        ahu::schema::SetTempReq req;
        f.mapped = !ahu::json::MapInto(envelope.Data->Params, req) && req.Temp == 22;
      }
    }
  }
  if (run == Run::GaveBack) ahu::async::GiveBackFreedMemory();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  f.ms = took.count();
  f.peakMb = static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
  f.afterMb = static_cast<double>(StatusKb("VmRSS") - before) / 1024.0;
  return f;
}

// RunOnce in a child process, its figures sent back through a pipe.
Figures RunInChild(const std::string& payload, Run run) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures f = RunOnce(payload, run);
    if (::write(fds[1], &f, sizeof f) != sizeof f) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != sizeof f) std::exit(1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

struct Spread {
  double median, min, max;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void Print(const char* label, const std::vector<Figures>& runs) {
  std::vector<double> ms, peak, after;
  for (const Figures& f : runs) {
    ms.push_back(f.ms);
    peak.push_back(f.peakMb);
    after.push_back(f.afterMb);
  }
  const Spread t = Of(ms), p = Of(peak), a = Of(after);
  std::printf(
      "%-32s %9.1f ms (%.1f-%.1f)  peak +%7.1f MB (%.1f-%.1f)  after +%6.1f MB (%.1f-%.1f)\n",
      label, t.median, t.min, t.max, p.median, p.min, p.max, a.median, a.min, a.max);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = 15'900'000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string payload = Envelope(TomlDocument(bytes));
  std::printf("payload %zu bytes, params a TOML text of %zu bytes, %d runs each\n", payload.size(),
              bytes, runs);
  std::vector<Figures> floor, full, gaveBack;
  for (int r = 0; r < runs; ++r) {
    floor.push_back(RunInChild(payload, Run::Floor));
    full.push_back(RunInChild(payload, Run::Mapped));
    gaveBack.push_back(RunInChild(payload, Run::GaveBack));
  }
  Print("envelope read (floor)", floor);
  Print("envelope read, params mapped", full);
  Print("mapped, memory given back", gaveBack);
  std::printf("params mapped onto the record: %s\n",
              full.front().mapped ? "yes (temp 22)" : "no (refused)");
  return 0;
}
