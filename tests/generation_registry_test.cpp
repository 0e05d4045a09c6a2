// The registry header as a module writer uses it, with types other than pairgen's pair.
#include <cstdint>

#include "generation_registry.h"
#include "kit_test.h"

namespace {

// A type whose alignment is larger than operator new's default.
struct alignas(64) Wide {
    double values[3];
};

GenerationRegistry<Wide> wide_objects;

TEST(GenerationRegistryHeader, OverAlignedObjectsAreAligned) {
    static_assert(alignof(Wide) > __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    for (int i = 0; i < 5000; ++i) {  // two blocks
        const double h = wide_objects.create();
        Wide* object = wide_objects.find(h);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(object) % alignof(Wide), 0u) << "object " << i;
        object->values[2] = i;
        if (i % 2 == 0) wide_objects.remove(h);
    }
}

}  // namespace
