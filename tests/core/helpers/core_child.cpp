// A second process for the core tests.
//
//   core_child rename-without-renameat2 <from> <to>
//     Makes renameat2 fail with EINVAL (as on a file system without RENAME_NOREPLACE)
//     through a seccomp filter, then prints what core::rename_without_replacing answers
//     ("0" or the errno's text).

#include "core/atomic_file.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using namespace halvane;

namespace {

int rename_without_renameat2(const std::string& from, const std::string& to) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::cerr << "cannot install the filter: " << std::strerror(errno) << "\n";
    return 1;
  }
  const int e = core::rename_without_replacing(from, to);
  std::cout << (e == 0 ? std::string("0") : std::string(std::strerror(e))) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "rename-without-renameat2") return rename_without_renameat2(args[1], args[2]);
  std::cerr << "usage: core_child rename-without-renameat2 <from> <to>\n";
  return 2;
}
