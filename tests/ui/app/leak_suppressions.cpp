// The same suppressions as the interface tests.
#include "tests/ui/leak_suppressions.cpp"
