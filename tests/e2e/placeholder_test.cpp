/*
 * Checks nothing at run time; succeeds once it compiles, links and starts.
 */
#include <gtest/gtest.h>
TEST(Placeholder, E2eBuilds) { SUCCEED(); }
