/* series: running means of numbers, each series named by a handle. The exports, for a host. */
#ifndef SERIES_H
#define SERIES_H

#include <dblkit/dblkit.h>

DBLKIT_API double DBLKIT_CALL SeriesNew(void);                  /* a new, empty series; 0.0 if out of memory */
DBLKIT_API double DBLKIT_CALL SeriesAdd(double series, double x); /* adds x; returns the count, 0.0 for no series */
DBLKIT_API double DBLKIT_CALL SeriesMean(double series);        /* the mean so far; 0.0 if empty or no series */
DBLKIT_API double DBLKIT_CALL SeriesFree(double series);        /* ends the series; always 0.0 */

#endif
