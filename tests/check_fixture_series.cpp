// A module of its own exports (no kit export), whose handles are the addresses of its objects:
// SeriesNew:>d, SeriesAdd:dd>d (adds a value, returns the sum so far), SeriesFree:d>d. It trusts
// its handles, as fixture_trusting does, and SeriesFree frees without looking, so a second
// SeriesFree of one handle frees it twice. The handle of a fresh run is another address: a
// finding's command must make the object again, not name the address the check's process saw.
#include <cstdint>
#include <new>

#include "dblkit.h"

namespace {

struct Series {
    double sum = 0.0;
};

Series* series_of(double handle) {
    constexpr double kAddresses = sizeof(void*) == 8 ? 281474976710656.0 : 4294967296.0;  // 2^48, 2^32
    if (!(handle >= 1.0 && handle < kAddresses)) return nullptr;
    const auto address = static_cast<std::uintptr_t>(handle);
    if (static_cast<double>(address) != handle || address % alignof(Series) != 0) return nullptr;
    return reinterpret_cast<Series*>(address);
}

}  // namespace

DBLKIT_API double DBLKIT_CALL SeriesNew() {
    Series* series = new (std::nothrow) Series;
    return series ? static_cast<double>(reinterpret_cast<std::uintptr_t>(series)) : 0.0;
}

DBLKIT_API double DBLKIT_CALL SeriesAdd(double handle, double value) {
    Series* series = series_of(handle);
    return series ? series->sum += value : 0.0;
}

DBLKIT_API double DBLKIT_CALL SeriesFree(double handle) {
    delete series_of(handle);
    return 0.0;
}
