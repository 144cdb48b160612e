#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/workingset.hpp"

namespace hivekit::platform {

namespace {

// Whether the loader had to write into the object's read-only segments
// (text relocations): then those pages no longer match the file.
bool HasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    // The loader gives addresses as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// Runs once per loaded object while the loader's list is locked: an object
// seen here stays mapped until the call returns, so the ranges advised are
// its own and nothing else's.
int TrimObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* released = static_cast<std::size_t*>(data);
  // The main program has an empty name; the kernel's vDSO a bare one.
  const char* name = info->dlpi_name;
  if (name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr) return 0;
  if (HasTextRelocations(info)) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Writable segments hold relocated and changed data: never dropped.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only, so a page shared with a
    // neighbouring segment is left alone.
    const std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    if (end <= begin) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
      *released += end - begin;
  }
  return 0;
}

}  // namespace

std::size_t TrimImagePages() {
  std::size_t released = 0;
  ::dl_iterate_phdr(TrimObject, &released);
  return released;
}

}  // namespace hivekit::platform
