/*
 * Tests Stream as a byte buffer that either owns its bytes, with data at the start of storage, or
 * views another Stream's bytes with its own storage empty. resize, resize_fmt and fill act on the
 * owned bytes. Copy assignment makes a view, while move assignment and swap exchange owned
 * buffers.
 */
#include "stream/Stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using SORVANI::Stream;

// Copies the size bytes at data, so it reads the same way through an owning Stream and through a
// view.
std::vector<uint8_t> bytesAt(const Stream& s) {
    return std::vector<uint8_t>(s.data, s.data + s.size);
}

// An owning Stream keeps data at the start of storage and size equal to the storage length; a view
// breaks both.
void expectOwning(const Stream& s, uint64_t size) {
    EXPECT_EQ(s.size, size);
    EXPECT_EQ(s.storage.size(), size);
    EXPECT_EQ(s.data, s.storage.data());
}

TEST(StreamTest, StartsEmpty) {
    const Stream s;
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.frames, 0);
    EXPECT_EQ(s.format, 0u);
    EXPECT_EQ(s.aux, 0u);
    EXPECT_TRUE(s.storage.empty());
    EXPECT_EQ(s.size, 0u);
}

TEST(StreamTest, ResizeOwnsZeroedOrFilledBytes) {
    struct Case {
        const char* name;
        unsigned long n;
        bool withValue;
        uint8_t value;
    } cases[] = {
        {"empty", 0, false, 0},       {"one byte", 1, false, 0},         {"block", 400, false, 0},
        {"empty filled", 0, true, 9}, {"filled block", 400, true, 0x69},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        if (c.withValue) {
            s.resize(c.n, c.value);
        } else {
            s.resize(c.n);
        }
        expectOwning(s, c.n);
        EXPECT_EQ(bytesAt(s), std::vector<uint8_t>(c.n, c.withValue ? c.value : 0));
    }
}

TEST(StreamTest, ResizeKeepsOldBytesAndZeroesNewOnes) {
    Stream s;
    s.resize(4, 7);
    // Growing from 4 to 6 keeps the four 7s and zero-fills the two new bytes.
    s.resize(6);
    EXPECT_EQ(bytesAt(s), (std::vector<uint8_t>{7, 7, 7, 7, 0, 0}));
    s.resize(2);
    expectOwning(s, 2);
    EXPECT_EQ(bytesAt(s), (std::vector<uint8_t>{7, 7}));
}

TEST(StreamTest, FillChangesBytesNotSize) {
    Stream s;
    s.resize(10);
    // size is shrunk by hand to show that fill writes all 10 storage bytes, not just the first
    // size.
    s.size = 4;
    s.fill(0x55);
    EXPECT_EQ(s.size, 4u);
    EXPECT_EQ(s.storage, std::vector<uint8_t>(10, 0x55));
}

TEST(StreamTest, CopyAssignmentMakesAView) {
    auto source = std::make_unique<Stream>();
    source->resize_fmt(4, 0x1002);
    source->fill(0x5A);
    source->aux = 0x1122334455667788;

    {
        Stream view;
        view.resize(100, 1);
        const size_t capacity = view.storage.capacity();
        // Assigning into an owning Stream empties its storage but keeps its capacity. size becomes
        // 16 because resize_fmt(4, 0x1002) sized four 4-byte frames.
        view = *source;
        EXPECT_TRUE(view.storage.empty());
        EXPECT_EQ(view.storage.capacity(), capacity);
        EXPECT_EQ(view.data, source->data);
        EXPECT_EQ(view.size, 16u);
        EXPECT_EQ(view.frames, 4);
        EXPECT_EQ(view.format, 0x1002u);
        // The view's aux keeps the low 32 bits 0x55667788, has bits 32 to 47 cleared and bits 48
        // to 63 set, while the source's aux stays whole.
        EXPECT_EQ(view.aux, 0xFFFF000055667788u);
    }
    // The view is gone; the source's bytes are untouched (ASan reports any early free).
    expectOwning(*source, 16);
    EXPECT_EQ(bytesAt(*source), std::vector<uint8_t>(16, 0x5A));
    EXPECT_EQ(source->aux, 0x1122334455667788u);

    // A view of a view points at the owner's bytes.
    Stream first;
    first = *source;
    Stream second;
    second = first;
    EXPECT_EQ(second.data, source->data);
    EXPECT_EQ(second.aux, 0xFFFF000055667788u);
}

TEST(StreamTest, CopyFromAViewOfItselfKeepsItsBytes) {
    Stream owner;
    owner.resize(8, 3);
    Stream view;
    view = owner;
    // owner's data points into its own storage here, so the assignment must not drop that storage
    // before reading through it; the eight 3s must survive, as with plain self-assignment below.
    owner = view;
    EXPECT_EQ(owner.storage.size(), 8u);
    EXPECT_EQ(owner.data, owner.storage.data());
    EXPECT_EQ(bytesAt(owner), std::vector<uint8_t>(8, 3));

    Stream& alias = owner;
    owner = alias;
    EXPECT_EQ(bytesAt(owner), std::vector<uint8_t>(8, 3));
}

TEST(StreamTest, MoveAndSwapExchangeEverything) {
    Stream a;
    a.resize_fmt(2, 0x1002);
    a.fill(1);
    a.aux = 11;
    Stream b;
    b.resize(3, 2);
    b.aux = 22;
    const uint8_t* bytesA = a.data;
    const uint8_t* bytesB = b.data;

    // swap moves each data pointer, together with size, frames, format and aux, to the other
    // Stream without copying bytes.
    a.swap(b);
    expectOwning(a, 3);
    expectOwning(b, 8);
    EXPECT_EQ(a.data, bytesB);
    EXPECT_EQ(b.data, bytesA);
    EXPECT_EQ(a.aux, 22u);
    EXPECT_EQ(b.frames, 2);
    EXPECT_EQ(b.format, 0x1002u);

    a = std::move(b); // exchanges: a gets the 8 bytes back, b the 3
    EXPECT_EQ(a.data, bytesA);
    EXPECT_EQ(b.data, bytesB);
    EXPECT_EQ(bytesAt(b), std::vector<uint8_t>(3, 2));

    Stream c(std::move(a));
    expectOwning(c, 8);
    EXPECT_EQ(c.data, bytesA);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_TRUE(a.storage.empty());
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.frames, 0);
}

TEST(StreamTest, UnitsLiveInAGrowingVector) {
    std::vector<Stream> ring(2);
    ring[0].resize(5, 1);
    ring[1].resize(6, 2);
    // Growing to 40 reallocates the vector and moves the Streams, and each data pointer must still
    // reach its own bytes.
    ring.resize(40);
    EXPECT_EQ(bytesAt(ring[0]), std::vector<uint8_t>(5, 1));
    EXPECT_EQ(bytesAt(ring[1]), std::vector<uint8_t>(6, 2));
}

TEST(StreamTest, ResetAndClear) {
    Stream s;
    s.resize_fmt(10, 0x0202);
    s.aux = 5;
    const uint8_t* bytes = s.data;

    // These checks require reset to keep size and storage, 5 bytes from 10 frames of format
    // 0x0202, while it drops data, frames, format and aux.
    s.reset();
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.frames, 0);
    EXPECT_EQ(s.format, 0u);
    EXPECT_EQ(s.aux, 0u);
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(s.storage.size(), 5u);
    EXPECT_EQ(s.storage.data(), bytes);

    s.aux = 5;
    s.format = 1;
    s.clear();
    EXPECT_TRUE(s.storage.empty());
    EXPECT_GE(s.storage.capacity(), 5u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.format, 0u);
    EXPECT_EQ(s.aux, 0u);
}

// As the case names read, the format's high byte times its low byte gives bits per frame, and
// bytes are frames times that divided by 8. For 0x1002 that is 32 bits, so 100 frames take 400
// bytes; for 0x0102 it is 2 bits, so 8 frames take 2 bytes.
TEST(StreamTest, ResizeFmtSizesByFrameLayout) {
    struct Case {
        const char* name;
        uint32_t startFormat;
        int frames;
        uint32_t format;
        uint32_t expectedFormat;
        int expectedFrames;
        uint64_t bytes;
    } cases[] = {
        {"2 x 16 bits", 0, 100, 0x1002, 0x1002, 100, 400},
        {"format 0 keeps the current one", 0x1802, 10, 0, 0x1802, 10, 60},
        {"8 x 32 bits", 0, 3, 0x2008, 0x2008, 3, 96},
        {"1-bit frames sum before dividing", 0, 8, 0x0102, 0x0102, 8, 2},
        {"no frames", 0x1002, 0, 0, 0x1002, 0, 0},
        {"negative count", 0x1002, -5, 0, 0x1002, 0, 0},
        {"no format yet", 0, 100, 0, 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s;
        s.format = c.startFormat;
        s.aux = 77;
        s.resize_fmt(c.frames, c.format);
        expectOwning(s, c.bytes);
        EXPECT_EQ(s.frames, c.expectedFrames);
        EXPECT_EQ(s.format, c.expectedFormat);
        EXPECT_EQ(s.aux, 0u);
        EXPECT_EQ(bytesAt(s), std::vector<uint8_t>(c.bytes, 0));
    }
}

TEST(StreamTest, ResizeFmtTurnsAViewIntoAnOwner) {
    Stream owner;
    owner.resize(16, 4);
    Stream view;
    view = owner;
    // Format 0 on a Stream whose format is still 0 sizes nothing, so the view stays a view; a real
    // format then gives it 8 owned bytes.
    view.resize_fmt(2, 0);
    EXPECT_EQ(view.format, 0u);
    view.resize_fmt(2, 0x1002);
    expectOwning(view, 8);
    EXPECT_EQ(bytesAt(owner), std::vector<uint8_t>(16, 4));
}

} // namespace
