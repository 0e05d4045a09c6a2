// series: a module of one's own on the kit's model. Each series is named by a generation handle
// from dblkit's registry, so a host that uses a handle after SeriesFree, or makes one up, gets
// 0.0 back and can do no harm; and any export may be called from any thread.
#include <dblkit/generation_registry.h>

#include "series.h"

namespace {

struct Series {
    double count;
    double sum;
};

GenerationRegistry<Series> all_series;  // released when the module unloads

}  // namespace

DBLKIT_API double DBLKIT_CALL SeriesNew(void) { return all_series.create(); }

// A read-modify-write: update() applies it with no other write to the series in between, so
// threads that add to one series at once lose no number.
DBLKIT_API double DBLKIT_CALL SeriesAdd(double series, double x) {
    double count = 0.0;
    all_series.update(series, [&](Series& s) noexcept {
        s.count += 1.0;
        s.sum += x;
        count = s.count;
    });
    return count;
}

DBLKIT_API double DBLKIT_CALL SeriesMean(double series) {
    Series s;
    return all_series.load(series, s) && s.count > 0.0 ? s.sum / s.count : 0.0;
}

DBLKIT_API double DBLKIT_CALL SeriesFree(double series) {
    all_series.remove(series);
    return 0.0;
}
