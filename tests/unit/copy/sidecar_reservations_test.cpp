// The planner's table of reserved sidecar slots: one owner per slot, a
// second owner refused with the first one's text, and enough room for many
// reservations.
#include "copy/sidecar_reservations.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vez {
namespace {

TEST(SidecarReservationsTest, ASlotKeepsItsOwnerAndNamesItWhenAnotherAsks) {
  SidecarReservations table;
  EXPECT_EQ(table.owner("d/aaaaaaaaaaaaaaaa"), std::nullopt);
  EXPECT_EQ(table.reserve("d/aaaaaaaaaaaaaaaa", "new"), std::nullopt);
  // The same owner again (a destination claimed by two sources) is no conflict.
  EXPECT_EQ(table.reserve("d/aaaaaaaaaaaaaaaa", "new"), std::nullopt);
  EXPECT_EQ(table.owner("d/aaaaaaaaaaaaaaaa"), "new");
  // Another directory or other hash characters are other slots.
  EXPECT_EQ(table.reserve("e/aaaaaaaaaaaaaaaa", "e/new"), std::nullopt);
  EXPECT_EQ(table.reserve("d/aaaaaaaaaaaaaaab", "next"), std::nullopt);
  EXPECT_EQ(table.reserve("d/aaaaaaaaaaaaaaaa", "other"), "new");
  // The slot then belongs to the later owner.
  EXPECT_EQ(table.owner("d/aaaaaaaaaaaaaaaa"), "other");
  EXPECT_EQ(table.reserve("d/aaaaaaaaaaaaaaaa", "third"), "other");
  EXPECT_EQ(table.owner("e/aaaaaaaaaaaaaaaa"), "e/new");
  EXPECT_EQ(table.size(), 3u);
  // An owner text that differs from another only after a prefix is another owner.
  EXPECT_EQ(table.reserve("f/x", "ab"), std::nullopt);
  EXPECT_EQ(table.reserve("f/x", "abc"), "ab");
  EXPECT_EQ(table.reserve("f/x", ""), "abc");
  EXPECT_EQ(table.owner("f/x"), "");
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.owner("d/aaaaaaaaaaaaaaaa"), std::nullopt);
  EXPECT_EQ(table.memory_bytes(), 0u);
}

TEST(SidecarReservationsTest, ManyReservationsStayFindableAndCompact) {
  SidecarReservations table;
  constexpr int kCount = 200000;
  for (int i = 0; i < kCount; ++i) {
    std::string key = "dir" + std::to_string(i % 97) + "/" + std::to_string(i);
    ASSERT_EQ(table.reserve(key, "f" + std::to_string(i)), std::nullopt) << i;
  }
  EXPECT_EQ(table.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i += 7) {
    std::string key = "dir" + std::to_string(i % 97) + "/" + std::to_string(i);
    ASSERT_EQ(table.owner(key), "f" + std::to_string(i)) << i;
  }
  EXPECT_EQ(table.owner("dir0/none"), std::nullopt);
  // A 24-byte record at least 53% full plus the owner text: under 64 bytes
  // for these short texts (the last arena chunk is counted whole).
  EXPECT_LT(table.memory_bytes(), size_t{kCount} * 64 + (size_t{1} << 20));
  // A long owner text (longer than an arena chunk) is kept whole.
  std::string long_text(3 << 20, 'x');
  EXPECT_EQ(table.reserve("long", long_text), std::nullopt);
  EXPECT_EQ(table.owner("long"), long_text);
  EXPECT_EQ(table.owner("dir5/5"), "f5");
}

// A batch gives the answers one reservation after another would give, in the
// batch's order: repeated slots within the batch and slots reserved before
// it, in small batches and large ones.
TEST(SidecarReservationsTest, ABatchAnswersAsOneReservationAfterAnother) {
  for (int count : {10, 5000}) {
    SidecarReservations one_by_one;
    SidecarReservations batched;
    for (int i = 0; i < count; i += 10) {
      std::string key = "d/" + std::to_string(i);
      ASSERT_EQ(one_by_one.reserve(key, "before" + std::to_string(i)), std::nullopt);
      ASSERT_EQ(batched.reserve(key, "before" + std::to_string(i)), std::nullopt);
    }
    std::vector<std::string> texts;
    std::vector<SidecarReservations::Key> keys;
    std::vector<std::string> key_texts;
    for (int i = 0; i < count; ++i) {
      // Every third position repeats a slot of the batch; a few keep the
      // same owner text (no conflict), the others change it.
      int slot = i % 3 == 0 ? i / 2 : i;
      key_texts.push_back("d/" + std::to_string(slot));
      texts.push_back(i % 9 == 0 ? "before" + std::to_string(slot) : "t" + std::to_string(i));
    }
    std::vector<std::string_view> owners(texts.begin(), texts.end());
    for (const std::string& k : key_texts) keys.push_back(SidecarReservations::key_of(k));
    std::vector<std::optional<std::string>> got = batched.reserve_batch(keys, owners);
    ASSERT_EQ(got.size(), keys.size());
    size_t conflicts = 0;
    for (int i = 0; i < count; ++i) {
      std::optional<std::string> want = one_by_one.reserve(key_texts[i], texts[i]);
      ASSERT_EQ(got[i], want) << count << " " << i;
      conflicts += want.has_value();
    }
    EXPECT_GT(conflicts, 0u);
    EXPECT_EQ(batched.size(), one_by_one.size());
    for (const std::string& k : key_texts) ASSERT_EQ(batched.owner(k), one_by_one.owner(k)) << k;
  }
}

// Owners as a walk gives them: texts of one directory one after another,
// each mostly the one before it. Every owner comes back exact, whether it
// opens a run of texts or ends one, across arena chunks, and the table
// stays near 30 bytes a reservation.
TEST(SidecarReservationsTest, OwnersOfAWalkComeBackAtAboutThirtyBytesEach) {
  SidecarReservations table;
  constexpr int kCount = 200000;
  auto owner_of = [](int i) {
    char text[40];
    std::snprintf(text, sizeof text, "d%04d/f%07d", i / 1000, i);
    std::string owner = text;
    // Some owners are longer, shorter or share nothing with the one before.
    if (i % 37 == 0) owner += std::string(static_cast<size_t>(i % 300), 'x');
    if (i % 41 == 0) owner = owner.substr(0, 3);
    if (i % 43 == 0) owner = "\xff" + std::to_string(i);
    return owner;
  };
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(table.reserve("k/" + std::to_string(i), owner_of(i)), std::nullopt) << i;
  }
  EXPECT_LT(table.memory_bytes(), size_t{kCount} * 36 + (size_t{1} << 20));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(table.owner("k/" + std::to_string(i)), owner_of(i)) << i;
  }
  // A new owner of an old slot: the earlier text, then the new one.
  EXPECT_EQ(table.reserve("k/12345", "late owner"), owner_of(12345));
  EXPECT_EQ(table.owner("k/12345"), "late owner");
  EXPECT_EQ(table.owner("k/12346"), owner_of(12346));
  EXPECT_EQ(table.size(), static_cast<size_t>(kCount));
}

}  // namespace
}  // namespace vez
