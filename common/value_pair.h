// The object that the three pair modules create, use and destroy: two doubles, nothing else.
#pragma once

struct ValuePair {
    double first;
    double second;
};
