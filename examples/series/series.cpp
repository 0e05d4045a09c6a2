// series: a module of one's own on the kit's model. Its exports are plain C++ functions made into
// exports by dblkit/typed.h, which writes each one's C signature and its line of the module's
// description from the function's types, so hosts and tools bind it with no signature written by
// hand. Each series is named by a generation handle: a host that uses a handle after SeriesFree,
// or makes one up, gets NaN and a reason from DblkitLastError and can do no harm; any export may
// be called from any thread.
#include <dblkit/typed.h>

#include <stdexcept>

namespace {

struct Series {
    double count;
    double sum;
};

}  // namespace

DBLKIT_HANDLE_KIND(Series, series)  // "[series]" in the signatures

namespace {

dblkit::Handle<Series> new_series() { return dblkit::make(Series{}); }

// A read-modify-write: update() applies it with no other write to the series in between, so
// threads that add to one series at once lose no number.
double add(dblkit::Handle<Series> series, double x) {
    if (!series.update([x](Series& s) noexcept {
            s.count += 1.0;
            s.sum += x;
        })) {
        throw std::runtime_error("the series was ended during the call");
    }
    return series->count;  // the copy follows the update
}

double mean(dblkit::Handle<Series> series) { return series->count > 0.0 ? series->sum / series->count : 0.0; }

void end_series(dblkit::Ends<Series>) {}

}  // namespace

DBLKIT_TYPED(SeriesNew, new_series, 0, "Makes an empty series.")
DBLKIT_TYPED(SeriesAdd, add, 2, "Adds x to a series; gives how many numbers it holds.")
DBLKIT_TYPED(SeriesMean, mean, 1, "The mean of the numbers added so far; 0 while there are none.")
DBLKIT_TYPED(SeriesFree, end_series, 1, "Ends a series.")
DBLKIT_DESCRIBED_MODULE()
