/*
 * Runs the linked tests, after one network setup that precedes them all.
 */
#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
    quillane::test::enterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
