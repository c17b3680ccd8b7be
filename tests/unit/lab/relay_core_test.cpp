// The relay's logic. (Being written.)
#include <gtest/gtest.h>
