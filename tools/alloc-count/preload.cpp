// The preloaded form of the counter: every allocation of every thread of the program,
// counted from its start. When AHU_ALLOC_COUNT_FILE names a file, the count lives in
// that file's first 8 bytes (native byte order), mapped shared, so that a benchmark
// reads it at any moment while the program runs; without it, nothing can read it.
//
//   AHU_ALLOC_COUNT_FILE=/tmp/count LD_PRELOAD=liballoc-count-preload.so program
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace alloccount {
namespace {

uint64_t beforeMapping = 0;
uint64_t* counter = &beforeMapping;

// Runs before the program's own initialisers, while it has one thread only.
__attribute__((constructor)) void mapCounter() {
  const char* path = std::getenv("AHU_ALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* page = ::ftruncate(fd, 4096) == 0
                   ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  ::close(fd);
  if (page == MAP_FAILED) return;
  auto* shared = static_cast<uint64_t*>(page);
  *shared = beforeMapping;
  counter = shared;
}

}  // namespace

void CountInProcess(std::size_t) {
  std::atomic_ref<uint64_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace alloccount
