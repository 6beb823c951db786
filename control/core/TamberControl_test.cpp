#include "TamberControl.h"

#include <gtest/gtest.h>

TEST(TamberControl, Constructs) {
    TamberControl control;
    EXPECT_FALSE(control.IsService());
}
