// The checks, one family a file; the driver (driver.cpp) lists them and runs each in a child.
#pragma once

#include "probe.h"

namespace check {

void check_load(Probe& probe);
void check_exports(Probe& probe);
void check_unload(Probe& probe);
void check_numbers(Probe& probe);
void check_texts(Probe& probe);
void check_pairs(Probe& probe);
void check_conversions(Probe& probe);
void check_memory(Probe& probe);
void check_threads(Probe& probe);
void check_process(Probe& probe);
void check_leftovers(Probe& probe);
void check_output(Probe& probe);
void check_results(Probe& probe);
void check_locale(Probe& probe);
void check_cost(Probe& probe);
void check_handles(Probe& probe);
void check_sequences(Probe& probe);
// With --threads: objects of each declared kind made on one thread and read and ended on another
// (handles.cpp, for threads.cpp); false where no kind has a maker, an ender and a reader.
bool objects_from_threads(Probe& probe);

// Why results and locale have nothing to check in this module, or empty.
std::string results_skip_reason(const Probe& probe);
std::string locale_skip_reason(const Probe& probe);

}  // namespace check
