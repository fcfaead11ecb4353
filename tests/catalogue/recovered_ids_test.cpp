// A lost catalogue keeps the phone's Ids: each way of damaging it, with the
// notes on the files and a snapshot present or not, through the start's
// check. The library lies in a temporary folder, or, when
// VANTREL_TEST_DISK_DIR names a folder (tests/e2e/recovered_ids_disks.sh
// mounts ext4 and exFAT loop disks for it), on that disk; there
// VANTREL_TEST_DISK_XATTRS ("1"/"0") says whether its file system must keep
// the notes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "catalogue/catalogue_snapshots.h"
#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/integrity.h"
#include "catalogue/layout.h"
#include "catalogue/rebuild.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "platform/extended_attributes.h"
#include "support/catalogue_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vantrel::catalogue {
namespace {

namespace fs = std::filesystem;
using testing::FileRow;
using testing::LogCapture;

constexpr std::string_view server = "vantrel_lib::server";

// A folder for one case: in a temporary folder, or on the disk under test.
class CaseFolder {
public:
    CaseFolder() {
        if (const char* disk = std::getenv("VANTREL_TEST_DISK_DIR"); disk != nullptr && *disk != '\0') {
            static int cases = 0;
            path_ = fs::path(disk) / ("case-" + std::to_string(::getpid()) + "-" + std::to_string(++cases));
            fs::create_directories(path_);
        } else {
            temp_.emplace();
            path_ = temp_->path();
        }
    }
    ~CaseFolder() {
        if (!temp_) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::optional<testing::TempDir> temp_;
    fs::path path_;
};

// Whether the notes must be kept where the test runs; absent: whatever the
// folder's file system does.
std::optional<bool> required_notes() {
    const char* wanted = std::getenv("VANTREL_TEST_DISK_XATTRS");
    if (wanted == nullptr || *wanted == '\0') return std::nullopt;
    return std::string_view(wanted) == "1";
}

// An item as the phone sent it and the upload stored it.
struct StoredItem {
    std::string id;  // the phone's
    std::string stem;
    std::string origin_type;  // "1" photo, "2" video, "3" live photo
    std::string video_time;
    std::string file_date;
    std::string month;

    std::optional<std::string> picture() const {
        return origin_type == "2" ? std::nullopt : std::optional<std::string>(stem + ".HEIC");
    }
    std::optional<std::string> video() const {
        return origin_type == "1" ? std::nullopt : std::optional<std::string>(stem + ".MOV");
    }
    std::string preview() const { return stem + ".JPG"; }
};

std::vector<StoredItem> library(std::size_t count, std::size_t first = 0) {
    std::vector<StoredItem> items;
    for (std::size_t i = first; i < first + count; ++i) {
        const auto n = std::to_string(i);
        const auto type = std::to_string(i % 3 + 1);
        items.push_back({"PHONE-" + n + "-9F2C", "IMG_" + n, type, type == "1" ? "-1" : n + ".5",
                         std::to_string(1600000000 + i * 86400), "2020-0" + std::to_string(i % 9 + 1)});
    }
    return items;
}

struct Written {
    std::string sha256;
    std::uint64_t size = 0;
};

// Writes one stored file, and its note when `notes`; returns its digest.
Written store_file(const fs::path& folder, std::string_view kind_dir, const StoredItem& item, const std::string& name,
                   std::string_view part, bool notes) {
    const auto path = folder / kind_dir / item.month / name;
    fs::create_directories(path.parent_path());
    const std::string content = item.id + " " + std::string(part) + " bytes of " + name;
    testing::write_file(path, content);
    Sha256 sha;
    sha.add(content);
    Written written{sha.finish_hex(), content.size()};
    if (notes) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        const auto note = encode_item_note(ItemNote{written.sha256, written.size, item.id, std::string(part),
                                                    item.origin_type, item.video_time, item.file_date});
        (void)platform::set_user_attribute(fd.get(), item_note_attribute, note);
    }
    return written;
}

// Stores the items' files and records them as a commit does: a `files` row
// and a `file_hashes` row per file, and the note on each file.
void store_items(const fs::path& folder, const std::vector<StoredItem>& items, bool notes) {
    const auto catalogue = catalogue_path(folder);
    std::vector<FileRow> rows;
    for (const auto& item : items) {
        rows.push_back({item.id, item.origin_type, item.picture(), item.video(), item.video_time, item.preview(),
                        item.file_date, item.month});
    }
    testing::insert_rows(catalogue, rows);
    auto connection = open_conn(catalogue);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("BEGIN"));
    for (const auto& item : items) {
        const auto record = [&](std::string_view kind_dir, const std::string& name, std::string_view part) {
            const auto written = store_file(folder, kind_dir, item, name, part, notes);
            ASSERT_TRUE(record_file_hash(*connection, {place_of(kind_dir, item.month, name), written.sha256,
                                                       written.size, item.id, HashCheck::recorded, std::nullopt}));
        };
        if (item.picture()) record(origin_dir_name, *item.picture(), "img");
        if (item.video()) record(origin_dir_name, *item.video(), "vid");
        record(compressed_dir_name, item.preview(), "cmp");
    }
    ASSERT_TRUE(connection->execute_batch("COMMIT"));
}

enum class Damage { garbage_page, truncated, garbage_header, zero_length, deleted };

std::string random_bytes(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

void overwrite(const fs::path& file, std::int64_t offset, std::string_view bytes) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The root page of `files`, where a small catalogue keeps all its rows.
std::int64_t files_root_page(const fs::path& catalogue, std::int64_t& page_size) {
    auto connection = Connection::open(catalogue);
    page_size = *connection->query_int64("PRAGMA page_size");
    return *connection->query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'files'");
}

void damage(const fs::path& catalogue, Damage kind) {
    switch (kind) {
        case Damage::garbage_page: {
            std::int64_t page_size = 0;
            const auto page = files_root_page(catalogue, page_size);
            overwrite(catalogue, (page - 1) * page_size, random_bytes(static_cast<std::size_t>(page_size)));
            break;
        }
        case Damage::truncated: fs::resize_file(catalogue, fs::file_size(catalogue) / 2); break;
        case Damage::garbage_header: overwrite(catalogue, 0, random_bytes(100)); break;
        case Damage::zero_length: fs::resize_file(catalogue, 0); break;
        case Damage::deleted: fs::remove(catalogue); break;
    }
}

// The new catalogue's rows by the stem of their files.
std::map<std::string, FileRow> rows_by_stem(const fs::path& catalogue) {
    std::map<std::string, FileRow> rows;
    for (const auto& row : testing::read_rows(catalogue)) {
        const auto& name = row.image_path ? row.image_path : row.video_path;
        rows[name->substr(0, name->rfind('.'))] = row;
    }
    return rows;
}

struct Case {
    const char* name;
    Damage damage;
    bool notes;
    bool snapshot;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class DamagedCatalogue : public ::testing::TestWithParam<Case> {};

// Items stored before the snapshot and after it; the damage; the start's
// check. Every item the notes or the snapshot vouch for has its Id and
// values back; nothing vouches for the others but what the old catalogue
// still holds, so they have their Id or their stem, never another item's.
TEST_P(DamagedCatalogue, KeepsThePhonesIds) {
    const auto& c = GetParam();
    CaseFolder folder;
    const bool keeps_notes = platform::takes_user_attributes(folder.path());
    if (const auto required = required_notes()) {
        ASSERT_EQ(keeps_notes, *required) << folder.path();
    }
    const auto older = library(9);
    const auto newer = library(3, 9);
    store_items(folder.path(), older, c.notes);
    if (c.snapshot) {
        ASSERT_TRUE(take_catalogue_snapshot(catalogue_path(folder.path()), folder.path(), 1700000000));
    }
    store_items(folder.path(), newer, c.notes);
    damage(catalogue_path(folder.path()), c.damage);

    LogCapture log;
    ASSERT_TRUE(check_and_repair_database(catalogue_path(folder.path()), folder.path()));
    EXPECT_EQ(log.count_containing("文件系统重建完成：写入 12 条"), 1u) << "the damage must lead to a rebuild";

    const auto rows = rows_by_stem(catalogue_path(folder.path()));
    ASSERT_EQ(rows.size(), 12u);
    const bool old_catalogue_unreadable =
        c.damage == Damage::garbage_header || c.damage == Damage::zero_length || c.damage == Damage::deleted;
    std::size_t kept = 0;
    auto all = older;
    all.insert(all.end(), newer.begin(), newer.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& item = all[i];
        const auto& row = rows.at(item.stem);
        const bool vouched = (c.notes && keeps_notes) || (c.snapshot && i < older.size());
        SCOPED_TRACE(item.stem);
        if (vouched) {
            EXPECT_EQ(row, (FileRow{item.id, item.origin_type, item.picture(), item.video(), item.video_time,
                                    item.preview(), item.file_date, item.month}));
        } else if (old_catalogue_unreadable) {
            EXPECT_EQ(row.id, item.stem) << "nothing is left that could vouch for it";
            EXPECT_EQ(row.video_time, "-1");
        } else {
            EXPECT_TRUE(row.id == item.id || row.id == item.stem) << *row.id;
        }
        kept += row.id == item.id ? 1 : 0;
    }
    EXPECT_EQ(log.count_containing("文件系统重建：恢复 " + std::to_string(kept) + " 个原 Id（旧数据库 "), 1u)
        << ::testing::PrintToString(log.lines());

    // Every file read back against a record has its hash, vouched for.
    auto connection = Connection::open(catalogue_path(folder.path()));
    const auto hashes = list_file_hashes(*connection);
    ASSERT_TRUE(hashes);
    for (const auto& hash : *hashes) {
        EXPECT_EQ(hash.check, HashCheck::verified) << hash.place;
        EXPECT_TRUE(hash.item_id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCatalogue,
    ::testing::Values(Case{"GarbagePageAlone", Damage::garbage_page, false, false},
                      Case{"GarbagePageNotes", Damage::garbage_page, true, false},
                      Case{"GarbagePageSnapshot", Damage::garbage_page, false, true},
                      Case{"GarbagePageBoth", Damage::garbage_page, true, true},
                      Case{"TruncatedAlone", Damage::truncated, false, false},
                      Case{"TruncatedNotes", Damage::truncated, true, false},
                      Case{"TruncatedSnapshot", Damage::truncated, false, true},
                      Case{"TruncatedBoth", Damage::truncated, true, true},
                      Case{"GarbageHeaderAlone", Damage::garbage_header, false, false},
                      Case{"GarbageHeaderNotes", Damage::garbage_header, true, false},
                      Case{"GarbageHeaderSnapshot", Damage::garbage_header, false, true},
                      Case{"GarbageHeaderBoth", Damage::garbage_header, true, true},
                      Case{"ZeroLengthAlone", Damage::zero_length, false, false},
                      Case{"ZeroLengthNotes", Damage::zero_length, true, false},
                      Case{"ZeroLengthSnapshot", Damage::zero_length, false, true},
                      Case{"ZeroLengthBoth", Damage::zero_length, true, true},
                      Case{"DeletedAlone", Damage::deleted, false, false},
                      Case{"DeletedNotes", Damage::deleted, true, false},
                      Case{"DeletedSnapshot", Damage::deleted, false, true},
                      Case{"DeletedBoth", Damage::deleted, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The old catalogue's rows on pages SQLite can still read are kept, those
// after a damaged page included.
TEST(RecoveredIds, RowsAroundADamagedPageOfTheOldCatalogueKeepTheirIds) {
    CaseFolder folder;
    const auto items = library(600);
    store_items(folder.path(), items, false);
    const auto catalogue = catalogue_path(folder.path());
    std::int64_t page_size = 0;
    std::int64_t pages = 0;
    {
        auto connection = Connection::open(catalogue);
        page_size = *connection->query_int64("PRAGMA page_size");
        pages = *connection->query_int64("PRAGMA page_count");
    }
    // A page in the middle: some of the rows of one table.
    overwrite(catalogue, (pages / 2) * page_size, random_bytes(static_cast<std::size_t>(page_size)));

    ASSERT_TRUE(check_and_repair_database(catalogue, folder.path()));
    const auto rows = rows_by_stem(catalogue);
    ASSERT_EQ(rows.size(), items.size());
    std::size_t kept = 0;
    std::size_t kept_whole = 0;
    for (const auto& item : items) {
        const auto& row = rows.at(item.stem);
        ASSERT_TRUE(row.id == item.id || row.id == item.stem) << *row.id;
        if (row.id != item.id) continue;
        ++kept;
        if (row.file_date == item.file_date && row.video_time == item.video_time) ++kept_whole;
    }
    EXPECT_GE(kept, items.size() * 9 / 10) << "one page holds far fewer rows";
    EXPECT_LT(kept, items.size()) << "the damaged page held some";
    EXPECT_GE(kept_whole, items.size() * 8 / 10);
}

// A file whose bytes are not those recorded with it is vouched for by
// nothing: its item gets its stem, whatever the note and the snapshot say.
TEST(RecoveredIds, AFileWhoseBytesChangedGetsItsStem) {
    CaseFolder folder;
    const auto items = library(3);
    store_items(folder.path(), items, true);
    ASSERT_TRUE(take_catalogue_snapshot(catalogue_path(folder.path()), folder.path(), 1700000000));
    // Same size, other bytes: the picture and the preview of IMG_0.
    for (const auto& path : {folder / "origin" / items[0].month / *items[0].picture(),
                             folder / "compressed" / items[0].month / items[0].preview()}) {
        auto content = testing::read_file(path);
        content[0] = content[0] == 'X' ? 'Y' : 'X';
        overwrite(path, 0, content);
    }
    fs::remove(catalogue_path(folder.path()));

    ASSERT_TRUE(check_and_repair_database(catalogue_path(folder.path()), folder.path()));
    const auto rows = rows_by_stem(catalogue_path(folder.path()));
    EXPECT_EQ(rows.at("IMG_0").id, "IMG_0");
    EXPECT_EQ(rows.at("IMG_0").video_time, "-1");
    EXPECT_EQ(rows.at("IMG_1").id, items[1].id);
    EXPECT_EQ(rows.at("IMG_2").id, items[2].id);
}

// Two items whose files claim one Id: the one whose stem sorts first keeps
// it, the other its stem.
TEST(RecoveredIds, AnIdClaimedTwiceGoesToOneItem) {
    CaseFolder folder;
    auto items = library(2);
    items[1].id = items[0].id;
    items[1].month = items[0].month;
    // Stored apart: one catalogue cannot hold both rows.
    store_items(folder.path(), {items[0]}, true);
    fs::remove(catalogue_path(folder.path()));
    store_items(folder.path(), {items[1]}, true);
    fs::remove(catalogue_path(folder.path()));
    if (!platform::takes_user_attributes(folder.path())) GTEST_SKIP() << "no notes on this file system";

    LogCapture log;
    ASSERT_TRUE(check_and_repair_database(catalogue_path(folder.path()), folder.path()));
    const auto rows = rows_by_stem(catalogue_path(folder.path()));
    EXPECT_EQ(rows.at("IMG_0").id, items[0].id);
    EXPECT_EQ(rows.at("IMG_1").id, "IMG_1");
    EXPECT_TRUE(log.has("WARN", server, "文件系统重建：Id " + items[0].id + " 已属于另一项，IMG_1 改用文件名"));
}

}  // namespace
}  // namespace vantrel::catalogue
