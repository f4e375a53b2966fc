/*
 * Restricts the calling thread's file access with Landlock to what lies beneath one directory
 * descriptor. ConfineThread turns the kernel's ABI number into a set of rights, builds a ruleset
 * with a single rule for the directory and applies it. Where the kernel cannot do this, the reason
 * is logged and an empty error returned, so the thread goes on unconfined. The logger and the hook
 * are process-wide, each behind its own mutex and copied out before use.
 */
#include "internal/source/confine.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>

#include "internal/base/strings.h"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace dovevav::source {

namespace {

// The Landlock ABI, spelt here so that older kernel headers build it too.
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kRemoveDir = 1ULL << 4;
constexpr uint64_t kRemoveFile = 1ULL << 5;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeDir = 1ULL << 7;
constexpr uint64_t kMakeReg = 1ULL << 8;
constexpr uint64_t kMakeSock = 1ULL << 9;
constexpr uint64_t kMakeFifo = 1ULL << 10;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kMakeSym = 1ULL << 12;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

// Bits 0 to 12: (1 << 13) - 1 = 0x1FFF.
constexpr uint64_t kAbi1 = (kMakeSym << 1) - 1;
constexpr uint64_t kModify = kWriteFile | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                             kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym | kRefer |
                             kTruncate;
// Dropping a right from kModify by mistake stops the build here; kIoctlDev is in neither side.
static_assert((kExecute | kReadFile | kReadDir | kModify) == (kAbi1 | kRefer | kTruncate));

// The size passed with this struct lets newer kernels take their later fields as zero.
struct RulesetAttr {
  uint64_t handled_access_fs;
};

// Packed to the kernel's 12 bytes; natural alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// The file-system rights this kernel knows.
uint64_t KnownRights(int abi) {
  // The kernel rejects a ruleset naming rights it does not know, so they are added by ABI: 3 gives
  // bits 0 to 14.
  uint64_t r = kAbi1;
  if (abi >= 2) r |= kRefer;
  if (abi >= 3) r |= kTruncate;
  if (abi >= 5) r |= kIoctlDev;
  return r;
}

std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}

// Callers hold LogMu while they use the reference.
logging::Logger& LogSlot() {
  static logging::Logger l =
      logging::New("info", "text", std::cerr, std::make_shared<const redact::Redactor>());
  return l;
}

void ReportUnconfined(const std::string& reason) {
  // Once per process: the first reason is logged, later ones are dropped.
  static std::once_flag once;
  std::call_once(once, [&] {
    logging::Logger log;
    {
      std::lock_guard l(LogMu());
      log = LogSlot();
    }
    log.Info("source tree confinement unavailable",
             {{"reason", reason}, {"landlockAbi", internal::LandlockAbi()}});
  });
}

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}

std::function<void(internal::Confinement)>& HookSlot() {
  static std::function<void(internal::Confinement)> hook;
  return hook;
}

}  // namespace

void SetLogger(logging::Logger log) {
  std::lock_guard l(LogMu());
  LogSlot() = std::move(log);
}

namespace internal {

int LandlockAbi() {
  // With the version flag the call returns the ABI number, not a descriptor; failure becomes 0.
  static const int abi = [] {
    const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

base::Error ConfineThread(Confinement how, int dir_fd) {
  const int abi = LandlockAbi();
  if (abi <= 0) {
    ReportUnconfined("the kernel has no landlock");
    return base::Error();
  }
  // Before ABI 2 every link or rename across directories is refused under Landlock, and the
  // unpacker makes hard links across directories.
  if (how == Confinement::kWriteBeneath && abi < 2) {
    ReportUnconfined("landlock before abi 2 refuses hard links across directories");
    return base::Error();
  }
  const uint64_t known = KnownRights(abi);
  RulesetAttr attr{};
  uint64_t allowed = 0;
  if (how == Confinement::kWriteBeneath) {
    // Rights left out of the handled set stay unrestricted, so this mode still reads and executes
    // anywhere.
    attr.handled_access_fs = known & kModify;
    allowed = attr.handled_access_fs;
  } else {
    // Everything known is handled but only reading is allowed, so writing and executing are
    // refused beneath dir_fd too.
    attr.handled_access_fs = known;
    allowed = kReadFile | kReadDir;
  }
  const long rs = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (rs < 0) return base::Wrap(base::ErrnoError(errno), "landlock_create_ruleset");
  const int ruleset = static_cast<int>(rs);
  PathBeneathAttr rule{allowed, dir_fd};
  base::Error err;
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) {
    err = base::Wrap(base::ErrnoError(errno), "landlock_add_rule");
  } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    err = base::Wrap(base::ErrnoError(errno), "prctl no_new_privs");
  } else if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    err = base::Wrap(base::ErrnoError(errno), "landlock_restrict_self");
  }
  ::close(ruleset);
  // The restriction outlives the closed ruleset descriptor; dir_fd remains the caller's.
  return err;
}

void SetConfinedHook(std::function<void(Confinement)> hook) {
  std::lock_guard l(HookMu());
  HookSlot() = std::move(hook);
}

void RunConfinedHook(Confinement how) {
  // Called outside the lock, so a hook may itself call SetConfinedHook without deadlock.
  std::function<void(Confinement)> hook;
  {
    std::lock_guard l(HookMu());
    hook = HookSlot();
  }
  if (hook) hook(how);
}

}  // namespace internal
}  // namespace dovevav::source
