// The portable program runs on glibc 2.34 and later. GCC 12's static runtime, built on a newer
// glibc, calls two functions that came later: the unwinder's _dl_find_object (glibc 2.35) and
// std::random_device's arc4random (glibc 2.36). The program is linked with --wrap for both, so
// those calls land here and are made with what 2.34 has. Nothing here is exported.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

#define PELTA_HIDDEN __attribute__((visibility("hidden")))

struct object_search {
  uintptr_t pc;
  struct dl_find_object* result;
};

// Fills the result when the loaded object holds pc in one of its segments.
static int visit_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct object_search* search = data;
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  int holds_pc = 0;
  void* eh_frame = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    uintptr_t first = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      uintptr_t last = first + segment->p_memsz;
      if (first < start) start = first;
      if (last > end) end = last;
      if (search->pc >= first && search->pc < last) holds_pc = 1;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void*)first;
    }
  }
  if (!holds_pc) return 0;
  search->result->dlfo_flags = 0;
  search->result->dlfo_map_start = (void*)start;
  search->result->dlfo_map_end = (void*)end;
  search->result->dlfo_link_map = NULL;
  search->result->dlfo_eh_frame = eh_frame;
  return 1;
}

// As glibc's: 0 and the object's extent and frame header when a loaded object holds pc, else -1.
// The object is found the way GCC's unwinder found it before glibc had this function, by walking
// the loaded objects' program headers.
PELTA_HIDDEN int __wrap__dl_find_object(void* pc, struct dl_find_object* result) {
  struct object_search search = {(uintptr_t)pc, result};
  if (!dl_iterate_phdr(visit_object, &search)) return -1;
  // Looked up outside the walk, which holds the loader's lock.
  struct link_map* map = NULL;
  Dl_info info;
  if (dladdr1(pc, &info, (void**)&map, RTLD_DL_LINKMAP)) result->dlfo_link_map = map;
  return 0;
}

// As glibc's: random bits from the kernel; when the system cannot give any, the program ends, as
// glibc's own arc4random ends it.
PELTA_HIDDEN uint32_t __wrap_arc4random(void) {
  uint32_t value;
  for (;;) {
    ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == (ssize_t)sizeof value) return value;
    if (got < 0 && errno != EINTR) abort();
  }
}
