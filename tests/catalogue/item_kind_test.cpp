// An item's kind is decoded once, where its row is read; the row keeps the
// origin type as it came.
#include <gtest/gtest.h>

#include "catalogue/database.h"
#include "catalogue/records.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

TEST(ItemKind, IsDecodedWhereAStagingRowIsReadAndTheOriginTypeKeptAsSent) {
    testing::TempDir dir;
    ASSERT_TRUE(init_database(dir / "uploads.db"));
    auto connection = open_conn(dir / "uploads.db");
    ASSERT_TRUE(connection) << connection.error().message;
    // The comparison is on the text, not on its number: "01" is 1 as a number, yet decodes to
    // other.
    const struct {
        const char* origin_type;
        ItemKind kind;
    } cases[] = {
        {"1", ItemKind::photo}, {"2", ItemKind::video}, {"3", ItemKind::live_photo},
        {"-1", ItemKind::other}, {"4", ItemKind::other}, {"01", ItemKind::other}, {"", ItemKind::other},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "item-" + std::to_string(n++);
        // Each case is staged under its own id, "item-0" to "item-6", so no row read back can come
        // from an earlier case.
        ASSERT_TRUE(stage_part(*connection, {id, StagedColumn::image, c.origin_type, "img_a.jpg", "-1", std::nullopt}));
        auto row = read_staging_row(*connection, id);
        // The read can fail and it can find no row; both are ruled out here before the row is
        // dereferenced twice.
        ASSERT_TRUE(row && *row) << c.origin_type;
        EXPECT_EQ((*row)->kind, c.kind) << c.origin_type;
        EXPECT_EQ((*row)->origin_type, c.origin_type);
    }
}

TEST(ItemKind, EncodesTheOriginTypeThatDecodesToIt) {
    // The round trip starts from the kind, since "-1" and "4" both decode to other and cannot both
    // come back.
    for (const ItemKind kind : {ItemKind::photo, ItemKind::video, ItemKind::live_photo, ItemKind::other}) {
        EXPECT_EQ(item_kind_of(origin_type_of(kind)), kind);
    }
}

}  // namespace
}  // namespace vantrel::catalogue
