// pairaddr: value pairs named by their address, read as a whole number. The module keeps no record
// of its pairs and trusts every handle it is given (only a handle that reads as address 0 names
// no pair).
#include "address_handles.h"
#include "dblkit.h"
#include "trusted_pairs.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

namespace {
using Pairs = TrustedPairs<number_handle, number_handle_address>;
}

DBLKIT_API double DBLKIT_CALL InitializeClass() { return Pairs::initialize(); }
DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) { return Pairs::remove(handle); }
DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) { return Pairs::set_values(handle, a, b); }
DBLKIT_API double DBLKIT_CALL Multiply(double handle) { return Pairs::multiply(handle); }
DBLKIT_API double DBLKIT_CALL Sum(double handle) { return Pairs::sum(handle); }
