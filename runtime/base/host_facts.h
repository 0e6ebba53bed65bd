// Facts about the running process and its machine that the two ends of the
// daemon protocol compare or print: the executable's path, the machine
// identity and the data-layout code. Callable from any thread; the machine
// identity is worked out once per process under a once-guard.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ot {

// The running program's path: the system's name of it when that fits 1023
// bytes, else argument 0 resolved as resolveArg0 does; none when neither
// gives one.
std::optional<std::string> executablePath();

// Argument 0 as a path: none when empty; unchanged when it holds "/" or
// "\"; else the first non-empty piece of searchPath (split at ":", its
// trailing "/" dropped) that, joined with argument 0 by one "/", exists;
// else argument 0 unchanged.
std::optional<std::string> resolveArg0(std::string_view arg0, std::string_view searchPath,
                                       const std::function<bool(const std::string&)>& exists);

// This machine's identity as the daemon announces it: OT_PAR_MACHINE when
// set, else a GUID-shaped text keyed on the system's machine id (which is
// meant to stay private, and HELLO shows the identity to any peer), else "".
// The process uses the one instance behind machineId(); tests build their own.
class MachineIdentity {
 public:
  // The machine-id files tried in order; the first whose first line is 32
  // hexadecimal digits counts.
  explicit MachineIdentity(std::vector<std::string> machineIdFiles = {"/etc/machine-id",
                                                                      "/var/lib/dbus/machine-id"});
  // Worked out on the first call (concurrent first calls wait for it), the
  // same text for every later call.
  const std::string& get();

 private:
  std::string workOut() const;

  std::vector<std::string> machineIdFiles_;
  std::once_flag once_;
  std::string identity_;  // written once under once_
};

// The identity derived from a machine id: the first 16 bytes of
// HMAC-SHA256(key = the id, message = a fixed text of this application),
// as lower-case hex in groups of 8-4-4-4-12.
std::string derivedMachineIdentity(std::string_view machineIdText);

// The process's identity (MachineIdentity on the default files).
const std::string& machineId();

// Byte order in bits 0-7 (1 little-endian, 2 big-endian), pointer width in
// bytes in bits 8-15: 2049 here. OTD_TEST_LAYOUT, when not empty, gives its
// leading decimal digits modulo 2^32 instead (0 when it starts otherwise).
// Read again on every call.
uint32_t dataLayout();

// "little-endian, 8-byte pointers" and the like: "little" only when bits
// 0-7 are 1.
std::string describeDataLayout(uint32_t layout);

}  // namespace ot
