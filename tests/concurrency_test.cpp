// The concurrency the modules allow: SampleFunctionNumbers from any thread at any time; pairaddr
// and pairbits pairs created, used and deleted on many threads at once, each thread its own pairs.
// Meaningful everywhere, and checked for races under ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit_test.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

TEST(Concurrency, NumbersRunBesideCharArrays) {
    HostModule module;
    NumtextExports numtext;
    ASSERT_TRUE(module.open(HostModule::beside_executable("numtext"))) << module.error();
    ASSERT_TRUE(numtext.bind(module));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds * 10; ++i) {
                if (numtext.SampleFunctionNumbers(t, i) != static_cast<double>(t) * i) ++wrong;
            }
        });
    }
    // The one thread that concatenates, each time from its previous result.
    std::string expected = "";
    const char* text = numtext.SampleFunctionCharArrays("", "");
    for (int i = 0; i < kRounds; ++i) {
        text = numtext.SampleFunctionCharArrays(i % 64 == 0 ? "" : text, "x");
        expected = i % 64 == 0 ? "x" : expected + "x";
        if (expected != text) ++wrong;
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

class ConcurrentPairs : public PairModuleTest {};

// Each pair is checked against the values its own thread gave it, so two live handles that name
// one pair, or one handle issued twice, show up as a wrong value.
TEST_P(ConcurrentPairs, EachThreadOwnsItsPairs) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::pair<double, double>> mine;  // (handle, the value b it was given)
            for (int i = 0; i < kRounds; ++i) {
                const double h = pair.InitializeClass();
                const double a = t + 1, b = kRounds * t + i;
                pair.SetValues(h, a, b);
                mine.emplace_back(h, b);
                if (i % 3 == 2) {  // keep a few alive while others come and go
                    for (const auto& [handle, value] : mine) {
                        if (pair.Sum(handle) != value + a || pair.Multiply(handle) != value * a) ++wrong;
                        pair.DeleteClass(handle);
                    }
                    mine.clear();
                }
            }
            for (const auto& [handle, value] : mine) pair.DeleteClass(handle);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, ConcurrentPairs, ::testing::Values("pairaddr", "pairbits"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
