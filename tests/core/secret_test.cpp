// Wiped values: a move hands the buffer over rather than copying it, so a large secret
// (a decrypted store file on its way into an export) is never held twice, and the
// moved-from value holds nothing.

#include "core/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using halvane::core::WipedBytes;
using halvane::core::WipedText;

TEST(Wiped, AMoveHandsTheBufferOverAndLeavesTheSourceEmpty) {
  WipedBytes a(std::vector<std::uint8_t>(1 << 20, 0x5a));
  const std::uint8_t* buffer = a.get().data();

  WipedBytes b(std::move(a));
  EXPECT_EQ(b.get().data(), buffer) << "the move copied the bytes";
  EXPECT_EQ(b.get().size(), 1u << 20);
  EXPECT_TRUE(a.get().empty());

  WipedBytes c(std::vector<std::uint8_t>{1, 2, 3});
  c = std::move(b);
  EXPECT_EQ(c.get().data(), buffer) << "the move assignment copied the bytes";
  EXPECT_EQ(c.get()[0], 0x5a);
  EXPECT_TRUE(b.get().empty());

  const std::string long_text(4096, 'k');
  WipedText t(long_text);
  const char* chars = t.get().data();
  WipedText u(std::move(t));
  EXPECT_EQ(u.get().data(), chars);
  EXPECT_EQ(u.get(), long_text);
  EXPECT_TRUE(t.get().empty());
}

TEST(Wiped, AShortTextSurvivesTheMoveWhole) {
  // A short string lives in the object itself; the move copies it and zeroes the source.
  WipedText t(std::string("hunter2"));
  WipedText u;
  u = std::move(t);
  EXPECT_EQ(u.get(), "hunter2");
  EXPECT_TRUE(t.get().empty());
  WipedText v(std::move(u));
  EXPECT_EQ(v.get(), "hunter2");
  EXPECT_TRUE(u.get().empty());
}

}  // namespace
