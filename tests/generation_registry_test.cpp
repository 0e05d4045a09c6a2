// The registry header as a module writer uses it, with types other than pairgen's pair: one whose
// alignment is larger than operator new's default, and one of a single 4-byte word.
#include <cstdint>

#include "generation_registry.h"
#include "kit_test.h"

namespace {

struct alignas(64) Wide {
    double values[3];
};
struct Narrow {
    float value;
};

GenerationRegistry<Wide> wide_objects;
GenerationRegistry<Narrow> narrow_objects;

TEST(GenerationRegistryHeader, OverAlignedObjectsGoInAndOutWhole) {
    static_assert(alignof(Wide) > __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    for (int i = 0; i < 5000; ++i) {  // two blocks
        const double h = wide_objects.create();
        Wide object{};
        ASSERT_TRUE(wide_objects.load(h, object));
        EXPECT_EQ(object.values[2], 0.0);
        ASSERT_TRUE(wide_objects.store(h, Wide{{1.0, 2.0, double(i)}}));
        ASSERT_TRUE(wide_objects.update(h, [](Wide& w) noexcept { w.values[0] += 10.0; }));
        ASSERT_TRUE(wide_objects.load(h, object));
        EXPECT_EQ(object.values[0], 11.0);
        EXPECT_EQ(object.values[2], i);
        if (i % 2 == 0) {
            EXPECT_TRUE(wide_objects.remove(h));
            EXPECT_FALSE(wide_objects.load(h, object));
            EXPECT_FALSE(wide_objects.update(h, [](Wide&) noexcept { ADD_FAILURE() << "applied to no object"; }));
        }
    }
}

TEST(GenerationRegistryHeader, OneWordObjects) {
    const double h = narrow_objects.create();
    ASSERT_TRUE(narrow_objects.store(h, Narrow{2.5f}));
    Narrow n{};
    ASSERT_TRUE(narrow_objects.load(h, n));
    EXPECT_EQ(n.value, 2.5f);
    EXPECT_TRUE(narrow_objects.remove(h));
    EXPECT_FALSE(narrow_objects.store(h, Narrow{1.0f}));
}

}  // namespace
