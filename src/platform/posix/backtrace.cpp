#include <cstdio>

#include "platform/platform.hpp"

#ifdef PELTA2VELUNE_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace pelta::platform {

#ifdef PELTA2VELUNE_HAVE_LIBBACKTRACE
namespace {

void on_error(void*, const char* message, int errnum) {
  (void)std::fprintf(stderr, "  (backtrace unavailable: %s", message);
  if (errnum > 0) (void)std::fprintf(stderr, ", error %d", errnum);
  (void)std::fprintf(stderr, ")\n");
}

struct Frames {
  backtrace_state* state;
  int index;
};

void on_symbol(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  *static_cast<const char**>(data) = name;
}

void on_symbol_error(void*, const char*, int) {}

int on_frame(void* data, std::uintptr_t pc, const char* filename, int lineno,
             const char* function) {
  Frames& frames = *static_cast<Frames*>(data);
  // The packages' programs carry no debug information: their exported functions are still named
  // by the symbol table. (libbacktrace looks there itself only when no loaded library has debug
  // information either.)
  if (!function) backtrace_syminfo(frames.state, pc, on_symbol, on_symbol_error, &function);
  (void)std::fprintf(stderr, "%4d: %#lx %s\n", frames.index++, static_cast<unsigned long>(pc),
                     function ? function : "<unknown>");
  if (filename) (void)std::fprintf(stderr, "             at %s:%d\n", filename, lineno);
  return 0;
}

}  // namespace

void print_backtrace() {
  // One state for the whole process, as libbacktrace expects; made on first use only.
  static backtrace_state* state = backtrace_create_state(nullptr, 0, on_error, nullptr);
  Frames frames{state, 0};
  if (state) backtrace_full(state, 1, on_frame, on_error, &frames);
  (void)std::fflush(stderr);
}
#else
void print_backtrace() { (void)std::fprintf(stderr, "  (this build has no backtrace support)\n"); }
#endif

}  // namespace pelta::platform
