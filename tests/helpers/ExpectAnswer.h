#pragma once

// Checks one management answer field by field, so a failure names the field that differs.

#include "management/Receive.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace testhelpers {

// The four option words of a packet header.
struct Options {
    uint16_t o0, o1, o2, o3;
};

inline void expectAnswer(const SORVANI::Receive& rx, uint16_t id, uint16_t status, Options o) {
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx.getMessage(), id);
    EXPECT_EQ(rx.getStatus(), status);
    EXPECT_EQ(rx.getOption0(), o.o0);
    EXPECT_EQ(rx.getOption1(), o.o1);
    EXPECT_EQ(rx.getOption2(), o.o2);
    EXPECT_EQ(rx.getOption3(), o.o3);
}

} // namespace testhelpers
