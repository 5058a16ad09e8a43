#pragma once
// A benchmark's failure, thrown rather than exit()ed: std::exit skips the destructors
// of main's locals, which left the sshd peers running and the temporary home behind.
// Thrown from main's thread only (a helper thread's throw would end the process as
// exit() did).

#include <cstdio>
#include <stdexcept>
#include <string>

namespace halvane::bench {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& what) { throw Failure(what); }

// Runs a benchmark's body; a Failure ends it with status 1 once the stack has unwound
// (peers stopped, folders removed), its text on stderr after `name`.
template <class Body>
int run_guarded(const char* name, Body&& body) {
  try {
    return body();
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s: %s\n", name, f.what());
    return 1;
  }
}

}  // namespace halvane::bench
