// pairbits: value pairs named by a double whose bit pattern carries the pair's address. The module
// keeps no record of its pairs and trusts every handle it is given (only a handle whose address
// bits are all zero names no pair).
#include "address_handles.h"
#include "dblkit.h"
#include "trusted_pairs.h"

DBLKIT_PAIR_EXPORTS(DBLKIT_DECLARE)

namespace {
using Pairs = TrustedPairs<bits_handle, bits_handle_address>;
}

DBLKIT_API double DBLKIT_CALL InitializeClass() { return Pairs::initialize(); }
DBLKIT_API double DBLKIT_CALL DeleteClass(double handle) { return Pairs::remove(handle); }
DBLKIT_API double DBLKIT_CALL SetValues(double handle, double a, double b) { return Pairs::set_values(handle, a, b); }
DBLKIT_API double DBLKIT_CALL Multiply(double handle) { return Pairs::multiply(handle); }
DBLKIT_API double DBLKIT_CALL Sum(double handle) { return Pairs::sum(handle); }
