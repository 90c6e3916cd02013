#include <gtest/gtest.h>
#include "VXLOGManager.h"
TEST(LogManagerSmoke, MainIsCategoryZero) { EXPECT_EQ(GetLogManager()->FindCategory("Main"), 0); }
