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

// update() takes any f(T&) that does not throw when called: one whose copy may throw, or that
// cannot be copied or moved at all. The registry must not copy it where a throw would end the
// process (the slow path, which a stale handle takes, copies only a small trivially copyable f).
TEST(GenerationRegistryHeader, UpdateTakesFunctionsThatCannotBeCopiedCheaply) {
    struct ThrowingCopy {
        int* applied;
        explicit ThrowingCopy(int* a) : applied(a) {}
        [[noreturn]] ThrowingCopy(const ThrowingCopy&) { throw 1; }  // a copy inside the registry ends the process
        void operator()(Narrow& n) noexcept {
            ++*applied;
            n.value += 1.0f;
        }
    };
    struct Pinned {
        int* applied;
        explicit Pinned(int* a) : applied(a) {}
        Pinned(const Pinned&) = delete;
        Pinned(Pinned&&) = delete;
        void operator()(Narrow&) noexcept { ++*applied; }
    };
    int applied = 0;
    const double h = narrow_objects.create();
    EXPECT_TRUE(narrow_objects.update(h, ThrowingCopy(&applied)));
    EXPECT_TRUE(narrow_objects.update(h, Pinned(&applied)));
    EXPECT_TRUE(narrow_objects.remove(h));
    EXPECT_FALSE(narrow_objects.update(h, ThrowingCopy(&applied)));  // stale: the slow path
    EXPECT_FALSE(narrow_objects.update(h, Pinned(&applied)));
    EXPECT_EQ(applied, 2);
}

}  // namespace
