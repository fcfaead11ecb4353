// A stored file is called damaged only on firm ground: two complete reads
// giving the same other hash, on the same writable disk, of a file nobody
// replaced meanwhile. Everything else pauses the pass, which goes on later
// from where it was; too many damaged files brake the pass.
#include "store/verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include <fmt/format.h>

#include "catalogue/database.h"
#include "catalogue/file_hashes.h"
#include "catalogue/layout.h"
#include "catalogue/verify_progress.h"
#include "common/sha256.h"
#include "platform/disk_identity.h"
#include "support/catalogue_fixture.h"
#include "support/temp_dir.h"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;

std::string sha_of(std::string_view bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.finish_hex();
}

// The row an upload records for `content` at `place`.
catalogue::FileHash recorded_row(const std::string& place, std::string_view content, const std::string& item) {
    // The fields not set here keep their defaults. A row stored this way reads back as `recorded`,
    // which the tests below use as the sign that no pass has touched it.
    catalogue::FileHash row;
    row.place = place;
    row.sha256 = sha_of(content);
    row.size = content.size();
    row.item_id = item;
    return row;
}

// Holds one backup folder with its identity file and an empty catalogue, made anew for each test.
// The members are public because the case lambdas of the parameterised tests work on the fixture
// from outside the class.
class VerifierTest : public ::testing::Test {
public:
    // The identity file has to exist before a pass runs, because the AnotherDisk case below
    // depends on a pass noticing that it was renewed. EXPECT is used because the ASSERT macros
    // return from the function, which a constructor does not allow.
    VerifierTest() {
        EXPECT_TRUE(platform::create_identity_file(folder.path()).ok());
        EXPECT_TRUE(catalogue::init_database(catalogue::catalogue_path(folder.path())).ok());
    }

    // Every call opens a connection of its own, so what a test reads back comes from the database
    // and not from the state of the connection a pass worked on.
    catalogue::Connection connect() {
        auto connection = catalogue::open_conn(catalogue::catalogue_path(folder.path()));
        EXPECT_TRUE(connection.ok());
        return std::move(*connection);
    }

    // A committed picture "origin/2024-03/<name>" of item <name>; its hash
    // recorded at upload unless `recorded` is false.
    std::string store(const std::string& name, const std::string& content, bool recorded = true) {
        testing::write_file(folder / ("origin/2024-03/" + name), content);
        // The name serves as both id and image path, and the subdir matches the directory written
        // above, so that row and file describe the same picture.
        testing::insert_rows(catalogue::catalogue_path(folder.path()),
                             {{.id = name, .origin_type = "1", .image_path = name, .subdir = "2024-03"}});
        const auto place = "origin/2024-03/" + name;
        // Without this row the file exists on disk and in `files` but has no hash to compare with,
        // which is what makes a pass take a baseline.
        if (recorded) {
            auto connection = connect();
            EXPECT_TRUE(catalogue::record_file_hash(connection, recorded_row(place, content, name)).ok());
        }
        return place;
    }

    // The file's bytes changed the way a failing disk would: its size and
    // row kept, one byte other.
    void flip_byte(const std::string& place) {
        auto content = testing::read_file(folder / place);
        // Flipping the lowest bit always gives another byte of the same length: 'b' (0x62) becomes
        // 'c' (0x63), so "bytes that rot" turns into "cytes that rot". The content must not be
        // empty, as the first byte is taken unasked.
        content[0] = static_cast<char>(content[0] ^ 0x01);
        testing::write_file(folder / place, content);
    }

    Result<PassOutcome> pass(const VerifyOptions& options = {}) {
        // The connection lasts for one pass only, so a second call can go on from the first only
        // through what was saved on disk.
        auto connection = connect();
        return run_verify_pass(folder.path(), connection, options);
    }

    // Empty when the place has no row. A failed read gives empty as well, but is also reported as
    // a test failure, so the two cannot be mistaken for each other.
    std::optional<catalogue::FileHash> row_of(const std::string& place) {
        auto connection = connect();
        auto row = catalogue::read_file_hash(connection, place);
        EXPECT_TRUE(row.ok());
        return row.ok() ? *row : std::nullopt;
    }

    std::vector<catalogue::FileHash> all_rows() {
        auto connection = connect();
        auto rows = catalogue::list_file_hashes(connection);
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? *rows : std::vector<catalogue::FileHash>{};
    }

    testing::TempDir folder;
};

TEST_F(VerifierTest, TellsWholeDamagedAndBaselineFilesApart) {
    const auto whole = store("a.jpg", "whole bytes");
    const auto damaged = store("b.jpg", "bytes that rot");
    const auto old = store("c.jpg", "stored before hashes were kept", false);
    // This file gets neither a row in `files` nor a hash. It is still part of the pass, which is
    // why the total below is four and not three.
    testing::write_file(folder / ".replaced/origin/2024-03/a.replaced-20240301T000000Z.jpg", "kept version");
    flip_byte(damaged);

    auto outcome = pass();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->total, 4u);
    EXPECT_EQ(outcome->pass.files_read, 4u);
    EXPECT_EQ(outcome->pass.verified, 1u);
    EXPECT_EQ(outcome->pass.baselined, 2u);  // c.jpg and the kept version, never "verified"
    ASSERT_EQ(outcome->pass.damaged.size(), 1u);
    // The two hashes stand in the order recorded, then found. The second is computed from the
    // flipped file as it lies on disk now, so the test also shows that the pass left the damaged
    // bytes alone.
    EXPECT_EQ(outcome->pass.damaged[0],
              (DamagedFile{damaged, "b.jpg", sha_of("bytes that rot"), sha_of(testing::read_file(folder / damaged))}));
    EXPECT_FALSE(outcome->pass.braked);  // one file alone is never "many"

    EXPECT_EQ(row_of(whole)->check, catalogue::HashCheck::verified);
    EXPECT_EQ(row_of(damaged)->check, catalogue::HashCheck::recorded);  // a damaged file's row stays as it was
    // Stops the test here if the pass stored no baseline row, since the next lines dereference the
    // optional.
    ASSERT_TRUE(row_of(old));
    EXPECT_EQ(row_of(old)->check, catalogue::HashCheck::baseline);
    EXPECT_EQ(row_of(old)->sha256, sha_of("stored before hashes were kept"));

    // The next pass compares the baseline, and still does not call it verified.
    auto again = pass();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->pass.verified, 1u);
    EXPECT_EQ(again->pass.baselined, 2u);
    EXPECT_EQ(row_of(old)->check, catalogue::HashCheck::baseline);
}

// What happens between the two reads of a file that differs; none of it is
// damage, each pauses the pass, and the file is read again later.
struct BetweenReads {
    std::string name;
    NoVerdict reason;
    // The fixture comes in as an argument because the cases are built when the suite is
    // registered, before any fixture object exists.
    std::function<void(VerifierTest&, const std::string& place)> act;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the object's bytes.
void PrintTo(const BetweenReads& between, std::ostream* out) { *out << between.name; }

class VerifierBetweenReadsTest : public VerifierTest, public ::testing::WithParamInterface<BetweenReads> {};

// Two files are stored: the first gets the flipped byte and the interference, the second only
// shows whether the pass went on. An untouched `recorded` row for the second means that it stopped
// at the first.
TEST_P(VerifierBetweenReadsTest, IsNoDamageAndPausesThePass) {
    const auto place = store("a.jpg", "bytes that rot");
    const auto later = store("b.jpg", "the next file");
    // The first read has to differ from the recorded hash, since only then is there a second read
    // for the act to come before.
    flip_byte(place);

    VerifyOptions options;
    options.after_read = [&](std::string_view read_place, int read) {
        // The read number counts from 1, so the act runs once the first read is over and before
        // the second begins. The place is checked too, so that reads of other files do not set it
        // off.
        if (read_place == place && read == 1) GetParam().act(*this, place);
    };
    auto outcome = pass(options);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_FALSE(outcome->finished);
    EXPECT_EQ(outcome->paused, GetParam().reason);
    EXPECT_TRUE(outcome->pass.damaged.empty());
    // The file the pass paused at does not count as read, so it is still to be done when the pass
    // goes on.
    EXPECT_EQ(outcome->pass.files_read, 0u);
    EXPECT_EQ(row_of(later)->check, catalogue::HashCheck::recorded);  // the pass did not go past the file
}

// The setup is the same for each case: one flipped byte, which with no interference is reported as
// damage, as b.jpg is in the first test. The pause therefore comes from the act alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifierBetweenReadsTest,
    ::testing::Values(
        BetweenReads{"ReplacedByACommit", NoVerdict::unsteady,
                     [](VerifierTest& test, const std::string& place) {
                         // A commit renames the new bytes over the file and records their hash.
                         testing::write_file(test.folder / "new.tmp", "the item sent again");
                         // The rename puts a different file under the same name, where
                         // FileChangedInPlace below keeps the file and alters only its metadata.
                         // The two cases expect different reasons.
                         fs::rename(test.folder / "new.tmp", test.folder / place);
                         auto connection = test.connect();
                         // A failed ASSERT returns from this lambda only, not from the test that
                         // called it, and needs the lambda to return void.
                         ASSERT_TRUE(catalogue::record_file_hash(connection,
                                                                 recorded_row(place, "the item sent again", "a.jpg"))
                                         .ok());
                     }},
        BetweenReads{"RowRewrittenByACommit", NoVerdict::changed,
                     [](VerifierTest& test, const std::string& place) {
                         // The file itself is left alone and only its row gets another hash, so
                         // the hash the first read was compared with no longer holds.
                         auto connection = test.connect();
                         ASSERT_TRUE(catalogue::record_file_hash(connection, recorded_row(place, "other", "a.jpg"))
                                         .ok());
                     }},
        BetweenReads{"FileChangedInPlace", NoVerdict::changed,
                     [](VerifierTest& test, const std::string& place) {
                         // The same bytes, but the file's ctime moved: someone was at it.
                         ::chmod((test.folder / place).c_str(), 0600);
                     }},
        BetweenReads{"AnotherDisk", NoVerdict::disk_away,
                     [](VerifierTest& test, const std::string&) {
                         // Path and files stay the same, but the folder now carries another
                         // identity, as if a different disk had been mounted there.
                         ASSERT_TRUE(platform::renew_identity_file(test.folder.path()).ok());
                     }},
        BetweenReads{"Vanished", NoVerdict::vanished,
                     [](VerifierTest& test, const std::string& place) { fs::remove(test.folder / place); }}),
    [](const auto& test) { return test.param.name; });

TEST_F(VerifierTest, AFileThatVanishesMidPassPausesItAndTheNextRunGoesOnFromThere) {
    const auto first = store("a.jpg", "first");
    const auto second = store("b.jpg", "second");
    const auto third = store("c.jpg", "third");

    VerifyOptions options;
    options.after_read = [&](std::string_view place, int) {
        // Moves the second file away once the first has been read, so it was there when the pass
        // began but is gone when its turn comes.
        if (place == first) fs::rename(folder / second, folder / "aside");
    };
    auto paused = pass(options);
    ASSERT_TRUE(paused.ok());
    EXPECT_EQ(paused->paused, NoVerdict::vanished);
    // The progress names the last file that was done, not the missing one, so the next run starts
    // with the missing one.
    EXPECT_EQ(paused->pass.last_place, first);

    fs::rename(folder / "aside", folder / second);
    std::vector<std::string> read;
    VerifyOptions counting;
    counting.after_read = [&](std::string_view place, int) { read.emplace_back(place); };
    auto resumed = pass(counting);
    ASSERT_TRUE(resumed.ok());
    EXPECT_TRUE(resumed->finished);
    EXPECT_EQ(read, (std::vector<std::string>{second, third}));
    // The count covers the whole pass and not just this run: one file from the paused run and two
    // from this one.
    EXPECT_EQ(resumed->pass.verified, 3u);
}

TEST_F(VerifierTest, AFileThatNeverReadsIsPassedOverAfterThreePauses) {
    const auto gone = store("a.jpg", "first");
    store("b.jpg", "second");
    fs::remove(folder / gone);
    // Runs 1 and 2 each pause at the missing file. The third run, after the loop, counts it as
    // unreadable and goes on to b.jpg.
    for (int run = 1; run < 3; ++run) {
        auto paused = pass();
        ASSERT_TRUE(paused.ok());
        EXPECT_EQ(paused->paused, NoVerdict::vanished) << run;
    }
    auto last = pass();
    ASSERT_TRUE(last.ok());
    EXPECT_TRUE(last->finished);
    EXPECT_EQ(last->pass.unreadable, 1u);
    EXPECT_EQ(last->pass.verified, 1u);
    // A file that is gone has no second hash to show, so giving up on it must not turn it into a
    // damaged one.
    EXPECT_TRUE(last->pass.damaged.empty());
}

TEST_F(VerifierTest, ResumesAfterARestartWithItsProgressKept) {
    std::vector<std::string> places;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) places.push_back(store(name, name));

    bool stop = false;
    VerifyOptions stopping;
    stopping.save_every_files = 1000;  // the stop itself must save the progress
    stopping.stop_requested = [&] { return stop; };
    // Positions count from 1. After a.jpg the flag stays false, after b.jpg it becomes true, and
    // the pass stops before reading c.jpg. That leaves two verified files and places[1] as the
    // last place.
    stopping.on_file = [&](const FileDone& done) { stop = done.position == 2; };
    auto first = pass(stopping);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->paused, NoVerdict::stopped);

    {
        auto connection = connect();
        auto kept = catalogue::read_current_pass(connection);
        // Two levels are checked: whether the query worked, and whether it found an unfinished
        // pass at all.
        ASSERT_TRUE(kept.ok() && *kept);
        EXPECT_EQ((*kept)->last_place, places[1]);
        EXPECT_EQ((*kept)->verified, 2u);
    }
    std::vector<std::string> read;
    VerifyOptions counting;
    counting.after_read = [&](std::string_view place, int) { read.emplace_back(place); };
    auto second = pass(counting);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->finished);
    EXPECT_EQ(read, (std::vector<std::string>{places[2], places[3]}));
    EXPECT_EQ(second->pass.verified, 4u);

    auto connection = connect();
    auto last = catalogue::read_last_pass(connection);
    ASSERT_TRUE(last.ok() && *last);
    EXPECT_EQ((*last)->verified, 4u);
    EXPECT_TRUE((*last)->finished_at);
    // A finished pass is kept as the last one and no longer as the current one, so the next run
    // would start from the beginning.
    auto current = catalogue::read_current_pass(connection);
    ASSERT_TRUE(current.ok());
    EXPECT_FALSE(*current);
}

struct BrakeCase {
    std::string name;
    int files;
    int damaged;
    bool braked;
};
void PrintTo(const BrakeCase& brake, std::ostream* out) { *out << brake.name; }

class VerifierBrakeTest : public VerifierTest, public ::testing::WithParamInterface<BrakeCase> {};

TEST_P(VerifierBrakeTest, ManyDamagedFilesBrakeThePassAndChangeNothing) {
    const auto& param = GetParam();
    for (int i = 0; i < param.files; ++i) {
        // The zero-padded number makes the order by name the same as the order by number: f002
        // comes before f010, which it would not without the padding.
        const auto place = store(fmt::format("f{:03}.jpg", i), fmt::format("content {}", i));
        // Spreads the damaged files evenly by integer division. For 2 of 150 the step is 75, so
        // files 0 and 75 are flipped. For 11 of 20 the step is 1 and every index is a multiple, so
        // the second condition ends it after files 0 to 10. `damaged` must be at least 1 and at
        // most `files`, or the step cannot be computed.
        if (i % (param.files / param.damaged) == 0 && i / (param.files / param.damaged) < param.damaged) {
            flip_byte(place);
        }
    }
    const auto rows_before = all_rows();
    std::vector<DamagedFile> told;
    auto outcome = pass();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    // A braked pass counts as finished, not paused, so a brake shows only in `braked`.
    EXPECT_TRUE(outcome->finished);
    EXPECT_EQ(outcome->pass.braked, param.braked);
    // The brake stops at the eleventh damaged file.
    EXPECT_EQ(outcome->pass.damaged.size(), std::min<std::size_t>(param.damaged, brake_damaged_files + 1));
    // No row of a damaged file changed.
    const auto rows_after = all_rows();
    ASSERT_EQ(rows_after.size(), rows_before.size());
    for (const auto& damaged : outcome->pass.damaged) {
        // Rows are matched by place. Both lookups find one, because every file in this test was
        // stored with its hash.
        const auto before = std::ranges::find(rows_before, damaged.place, &catalogue::FileHash::place);
        const auto after = std::ranges::find(rows_after, damaged.place, &catalogue::FileHash::place);
        EXPECT_EQ(before->sha256, after->sha256);
        EXPECT_EQ(before->check, after->check);
        EXPECT_EQ(before->checked_at, after->checked_at);
    }
    auto connection = connect();
    auto last = catalogue::read_last_pass(connection);
    ASSERT_TRUE(last.ok() && *last);
    EXPECT_EQ((*last)->braked, param.braked);
}

// The cases lie on both sides of the brake. Two damaged files brake among 150 (about 1.3 percent)
// but not among 250 (0.8 percent), so the share matters and not just the number. One of 150 does
// not brake.
INSTANTIATE_TEST_SUITE_P(Cases, VerifierBrakeTest,
                         ::testing::Values(BrakeCase{"ElevenOfTwenty", 20, 11, true},
                                           BrakeCase{"TwoOf150", 150, 2, true},
                                           BrakeCase{"OneOf150", 150, 1, false},
                                           BrakeCase{"TwoOf250", 250, 2, false}),
                         [](const auto& test) { return test.param.name; });

TEST_F(VerifierTest, ReadOnlyModeWritesNothing) {
    store("a.jpg", "whole");
    const auto old = store("b.jpg", "older", false);
    const auto damaged = store("c.jpg", "rots");
    flip_byte(damaged);
    const auto rows_before = all_rows();

    VerifyOptions options;
    options.read_only = true;
    auto outcome = pass(options);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->pass.verified, 1u);
    // The unrecorded file is counted as baselined although no row is written for it, which the
    // missing row further down confirms.
    EXPECT_EQ(outcome->pass.baselined, 1u);
    EXPECT_EQ(outcome->pass.damaged.size(), 1u);

    const auto rows_after = all_rows();
    ASSERT_EQ(rows_after.size(), rows_before.size());
    for (std::size_t i = 0; i < rows_after.size(); ++i) {
        EXPECT_EQ(rows_after[i].check, rows_before[i].check);
        EXPECT_EQ(rows_after[i].checked_at, rows_before[i].checked_at);
    }
    EXPECT_FALSE(row_of(old));
    auto connection = connect();
    // The fixture has already created the catalogue, so a count of 0 shows that neither that nor
    // the read-only pass made such a table. In LIKE the underscore stands for any single
    // character.
    EXPECT_EQ(*connection.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'verify_%'"), 0);
}

}  // namespace
}  // namespace vantrel::store
