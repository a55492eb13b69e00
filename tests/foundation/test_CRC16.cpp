/*
 * Checks CRC16 three ways. It must give 0xB4C8 for the digits "123456789", give the same value
 * when the input is split across two updates, and match the "crc-16-usb" function of crcmod, run
 * through python3, on random data. The CRC keeps a running register, so update may be called on
 * pieces and get may be read at any point.
 */
#include "foundation/CRC16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

using NUVEL::BufferCS_const;
using NUVEL::CRC16;

const std::string DIGITS = "123456789";

TEST(CRC16Test, CheckValueAndEmpty) {
    CRC16 crc;
    EXPECT_EQ(crc.get(), 0x0000);
    crc.update(BufferCS_const(DIGITS));
    EXPECT_EQ(crc.get(), 0xB4C8);
    // get() leaves the register alone.
    EXPECT_EQ(crc.get(), 0xB4C8);
    crc.clear();
    EXPECT_EQ(crc.get(), 0x0000);
}

TEST(CRC16Test, PiecesGiveTheSameValueAsOneUpdate) {
    // split runs from 0 to 9 inclusive, so an empty first piece and an empty second piece are both
    // covered.
    for (size_t split = 0; split <= DIGITS.size(); ++split) {
        SCOPED_TRACE(split);
        CRC16 crc;
        crc.update(BufferCS_const(DIGITS.substr(0, split)));
        crc.update(BufferCS_const(DIGITS.substr(split)));
        EXPECT_EQ(crc.get(), 0xB4C8);
    }
}

// crcmod's predefined "crc-16-usb" is an independent referee over random data.
TEST(CRC16Test, MatchesCrcmodOverRandomData) {
    std::mt19937 rng(12345);
    // The lengths cover one byte, small odd sizes, a stream-packet size and a length just past
    // 65536.
    for (size_t length : {1U, 2U, 255U, 1432U, 65537U}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(length);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        // The bytes reach python as a hex file, so the shell command carries only the file name.
        std::string hex;
        BufferCS_const view(data.data(), data.size());
        for (uint8_t b : data) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", b);
            hex += two;
        }
        const std::string file = ::testing::TempDir() + "crc_input.hex";
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(hex.c_str(), f);
        std::fclose(f);
        const std::string cmd = "/usr/bin/python3 -c \"import crcmod.predefined,sys;"
                                "d=bytes.fromhex(open(sys.argv[1]).read());"
                                "print(crcmod.predefined.mkCrcFun('crc-16-usb')(d))\" " +
                                file;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        unsigned expected = 0;
        ASSERT_EQ(std::fscanf(p, "%u", &expected), 1);
        // pclose must report exit status 0, so a failing python3 run cannot pass this case.
        ASSERT_EQ(pclose(p), 0);

        CRC16 crc;
        crc.update(view);
        EXPECT_EQ(crc.get(), expected);
    }
}

} // namespace
