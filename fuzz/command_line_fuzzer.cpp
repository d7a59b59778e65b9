// Arbitrary command lines through ParseArguments, with the end of the run caught in place of
// the process exit. Every outcome must be the usage screen (status 0), one of the four messages
// (status 2), or a complete request whose values lie in their legal ranges.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "driver.h"
#include "test_hooks.h"
#include "readme_messages.h"

namespace {

struct Ended {};

int EndStatus = -1;

// The four messages, as the README lists them.
bool IsMessage(const std::string& console) {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> found = ReadmeMessages(QUILLO_README);
    if (found.size() != 4) std::abort();
    return found;
  }();
  for (const std::string& message : messages)
    if (console == message + "\r\n") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The arguments are separated by NUL bytes, as argv holds them.
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) arguments.emplace_back();
    else arguments.back().push_back(static_cast<char>(data[i]));
  }
  ResetRunState();
  ProgramName = MakeText("quillo");
  quillo::platform::SetArguments(arguments);
  std::string console;
  quillo::platform::CaptureConsole(&console);
  EndStatus = -1;
  quillo::platform::SetEndHook([](int status) {
    EndStatus = status;
    throw Ended{};
  });
  bool ended = false;
  try {
    ParseArguments();
  } catch (const Ended&) {
    ended = true;
  }
  quillo::platform::CaptureConsole(nullptr);
  quillo::platform::SetEndHook(nullptr);

  if (ended) {
    bool usage = console.rfind("\xE2\x99\x80\xE2\x99\x80Quillo - ", 0) == 0 &&
                 console.find("Usage:  quillo [Options FileName]\r\n") != std::string::npos;
    if (usage ? EndStatus != 0 : !IsMessage(console) || EndStatus != 2) std::abort();
    return 0;
  }
  const ChangeRequestRecord& r = ChangeRequest;
  if (!console.empty() || !r.SpecGiven || r.FileSpec.Length == 0) std::abort();
  if (r.DateGiven && (r.Month < 1 || r.Month > 12 || r.Day < 1 || r.Day > 31 || r.Year < 1901 || r.Year > 2098))
    std::abort();
  if (r.TimeGiven && (r.Hour > 23 || r.Minute > 59 || r.Second > 59)) std::abort();
  for (AttrOp op : {r.ReadOnlyOp, r.HiddenOp, r.SystemOp, r.ArchiveOp})
    if (op != Keep && op != Set && op != Clear) std::abort();
  if (!r.AttrChange && (r.ReadOnlyOp != Keep || r.HiddenOp != Keep || r.SystemOp != Keep || r.ArchiveOp != Keep))
    std::abort();
  return 0;
}
