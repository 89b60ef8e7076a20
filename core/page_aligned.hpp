// Byte buffers that start on a page boundary, for the large buffers that file reads land in.
//
// A read(2) or pread(2) copies from the page cache, whose pages start on page boundaries. A
// buffer from plain new[] of more than malloc's mapping threshold (128 KiB) starts 16 bytes past a
// page boundary (the allocator's header), so every destination byte sits 16 bytes past its
// source byte within the page: on processors whose string copy (rep movsb) stalls when a store
// lands just past the load it follows within a page, such a read ran 2.8 to 3.5 times slower than
// into a buffer at a page boundary (pread of 256 MiB from the page cache in 4 MiB reads: 560 to
// 755 ms per GiB against 190 to 220 ms; AMD EPYC, Linux 7.3), and far slower still while other
// programs load the memory bus. A buffer at a page boundary keeps each byte at its source's
// offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace nilvo::core {

inline constexpr std::size_t kPageAlign = 4096;

template <class T>
struct PageAlignedAllocator {
  using value_type = T;
  PageAlignedAllocator() noexcept = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kPageAlign}));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{kPageAlign}); }
  template <class U>
  bool operator==(const PageAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte vector whose data start on a page boundary.
using PageAlignedBytes = std::vector<std::uint8_t, PageAlignedAllocator<std::uint8_t>>;

struct PageAlignedDelete {
  void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, std::align_val_t{kPageAlign}); }
};
using PageAlignedBlock = std::unique_ptr<std::uint8_t[], PageAlignedDelete>;
// `size` bytes on a page boundary, not cleared.
inline PageAlignedBlock page_aligned_block(std::size_t size) {
  return PageAlignedBlock(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{kPageAlign})));
}

}  // namespace nilvo::core
