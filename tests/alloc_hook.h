// Control over the test executable's replaced global operator new (see alloc_hook.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace alloc_hook {

// Lets `allowed` more allocations succeed, then fails every one until succeed().
void fail_after(long allowed);
void succeed();
// Fills every block handed out from now on with `pattern` (its 8 bytes over and over), as reused
// memory holds whatever was there before; fill_with(0) hands out blocks as the heap gives them.
void fill_with(std::uint64_t pattern);
// Allocations attempted so far, failed ones included.
long count();
// Blocks handed out and not yet released.
long live();

// Serves every allocation from memory mapped at `address` onwards until place_normally(). On
// 32-bit builds: 0x80000000 to 0xb0000000. On 64-bit builds: any address that the kernel will map
// (at or above 2^47 only with 5-level paging or 52-bit addresses). False where that is impossible.
bool place_at(std::uintptr_t address);
void place_normally();

// Puts `tag` into the top byte (bits 56-63) of every pointer handed out until tag_pointers(0), as
// heaps on tagged-pointer systems do. Only where the hardware ignores the top byte of an address
// (AArch64) can such a pointer be used; false elsewhere.
bool tag_pointers(unsigned tag);

}  // namespace alloc_hook
