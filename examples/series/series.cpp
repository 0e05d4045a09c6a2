// series: a module of one's own on the kit's model. Each series is named by a generation handle
// from dblkit's registry, so a host that uses a handle after SeriesFree, or makes one up, gets
// 0.0 back and can do no harm.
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

DBLKIT_API double DBLKIT_CALL SeriesAdd(double series, double x) {
    Series* s = all_series.find(series);
    if (s == nullptr) return 0.0;
    s->count += 1.0;
    s->sum += x;
    return s->count;
}

DBLKIT_API double DBLKIT_CALL SeriesMean(double series) {
    const Series* s = all_series.find(series);
    return s != nullptr && s->count > 0.0 ? s->sum / s->count : 0.0;
}

DBLKIT_API double DBLKIT_CALL SeriesFree(double series) {
    all_series.remove(series);
    return 0.0;
}
