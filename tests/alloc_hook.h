// Control over the test executable's replaced global operator new (see alloc_hook.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace alloc_hook {

// Lets `allowed` more allocations succeed, then fails every one until succeed().
void fail_after(long allowed);
void succeed();
// Allocations attempted so far, failed ones included.
long count();

// Serves every allocation from memory mapped at `address` onwards (0x80000000 to 0xb0000000, on
// 32-bit builds) until place_normally(). False where that is impossible.
bool place_high(std::uintptr_t address);
void place_normally();

}  // namespace alloc_hook
