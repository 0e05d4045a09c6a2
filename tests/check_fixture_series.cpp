// A module of its own exports (no kit export), whose handles are the addresses of its objects:
// SeriesNew:>d, SeriesAdd:dd>d (adds a value, returns the sum so far), SeriesFree:d>d. It trusts
// its handles, as pairaddr does, and SeriesFree frees without looking, so a second
// SeriesFree of one handle frees it twice. The handle of a fresh run is another address: a
// finding's command must make the object again, not name the address the check's process saw.
#include <new>

#include "address_handles.h"
#include "dblkit.h"

namespace {

struct Series {
    double sum = 0.0;
};

// The kit's number handles (as pairaddr's): the address as a whole double; 0 names nothing.
Series* series_of(double handle) { return reinterpret_cast<Series*>(number_handle_address(handle)); }

}  // namespace

DBLKIT_API double DBLKIT_CALL SeriesNew() {
    Series* series = new (std::nothrow) Series;
    return series ? number_handle(reinterpret_cast<std::uintptr_t>(series)) : 0.0;
}

DBLKIT_API double DBLKIT_CALL SeriesAdd(double handle, double value) {
    Series* series = series_of(handle);
    return series ? series->sum += value : 0.0;
}

DBLKIT_API double DBLKIT_CALL SeriesFree(double handle) {
    delete series_of(handle);
    return 0.0;
}
