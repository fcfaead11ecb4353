/*
 * Checks how the service's settings survive on disk: written and read back, parsed from text typed
 * by hand, refused with a line number when damaged, and carried over from an older environment
 * file. Each test works in its own temporary directory, from which the path helpers derive where
 * the files lie. Reading has three outcomes that the tests keep apart: an error, success with
 * nothing remembered, and success with settings. The last test follows the background switch,
 * which has to keep the settings file and the unit's drop-in in step.
 */
#include "service/remembered_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/disk_identity.h"
#include "platform/unit_drop_in.h"
#include "support/temp_dir.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 32 hexadecimal digits, the length the parser insists on.
const std::string some_id = "0123456789abcdef0123456789abcdef";

// Folder names a person may choose, each awkward for a line format.
const std::vector<std::string> awkward_folders = {
    "/media/ann/Backup",
    "/media/ann/My Photos ",
    "/srv/\"quoted\" 'and' single",
    "/srv/100% sure",
    "/srv/line\nbreak",
    "/srv/back\\slash\\n",
    "/srv/key=value # not a comment",
    "/srv/\xff\xfe not UTF-8",
    "/srv/照片",
};

// Directory order is unspecified, so compare the result directly only when a single name is
// expected.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(RememberedSettings, EveryFolderNameAndUnknownKeySurviveAWriteAndARead) {
    TempDir dir;
    const fs::path file = settings_path(dir.path());
    // Each round writes over the file of the round before, so replacing an existing file is tested
    // along with creating one.
    for (const auto& folder : awkward_folders) {
        RememberedSettings settings;
        settings.folder = fs::path(folder);
        settings.disk_id = some_id;
        settings.address = "192.168.1.20";
        settings.background = true;
        // The value holds a backslash and a newline, so an unknown key has to pass through the
        // same escaping as a folder name.
        settings.other_keys = {{"from_a_later_release", "kept\\ as it is\n"}};
        ASSERT_TRUE(write_settings(file, settings).ok()) << folder;
        auto read = read_settings(file);
        ASSERT_TRUE(read.ok()) << folder << ": " << read.error().message;
        ASSERT_TRUE(read->has_value());
        // The first * opens the Result, the second the optional inside it. The whole struct is
        // compared, so a field lost on the way fails here.
        EXPECT_EQ(**read, settings) << folder;
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits, so
    // those must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "only its owner reads where the backups go";
    EXPECT_EQ(files_in(file.parent_path()), std::vector<std::string>{"vantrel-server.conf"}) << "no temporary left";
}

TEST(RememberedSettings, AHandWrittenFileIsRead) {
    // Spaces around the key and before the value are dropped, the one inside "Backup disk" is
    // kept, and "yes" counts as on.
    const auto parsed = parse_settings(
        "# my backup\n"
        "\n"
        "  folder =  /media/ann/Backup disk\n"
        "background=yes\n"
        "address=\n"
        "disk_id=" + some_id);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->folder, fs::path("/media/ann/Backup disk"));
    EXPECT_EQ(parsed->disk_id, some_id) << "the last line needs no newline";
    EXPECT_EQ(parsed->address, std::nullopt) << "an empty address is the service's own choice";
    EXPECT_TRUE(parsed->background);
    // Empty text is not an error: it gives the defaults.
    EXPECT_EQ(parse_settings("").value(), RememberedSettings{});
}

TEST(RememberedSettings, ADamagedOrCutFileIsRefusedWithItsLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Lines count from 1, and a repeated key is reported at its second appearance. The last text
    // needs its explicit length: 9 characters of "folder=/a" plus 3 null bytes make 12, while a
    // plain literal would end at the first null.
    const Case cases[] = {
        {"folder=/a\nthis line has no equals sign\n", "第 2 行: 不是 key=value"},
        {"folder=/a\ndisk_id=0123456789ab", "第 2 行: disk_id 须为 32 位十六进制数字"},
        {"folder=/a\nfolder=/b\n", "第 2 行: 键 folder 出现了两次"},
        {"folder=relative/path\n", "第 1 行: folder 须为绝对路径"},
        {"folder=\n", "第 1 行: folder 须为绝对路径"},
        {"background=maybe\n", "第 1 行: background 须为 on 或 off"},
        {"address=my-laptop.local\n", "第 1 行: address 须为 IPv4 地址"},
        {"folder=/a\\b\n", "第 1 行: 反斜杠只能写作 \\\\ 或 \\n"},
        {"=value\n", "第 1 行: 缺少键名"},
        {std::string("folder=/a\0\0\0", 12), "文件含有空字节"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        // The whole message is compared, so a change of wording has to be made here as well.
        EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }

    TempDir dir;
    testing::write_file(settings_path(dir.path()), "folder=/a\n\x01\x02garbage");
    auto read = read_settings(settings_path(dir.path()));
    ASSERT_FALSE(read.ok());
    // read_settings() puts the path before the parser's own message, so the person learns which
    // file to mend.
    EXPECT_EQ(read.error().message, settings_path(dir.path()).string() + ": 第 2 行: 不是 key=value");
    EXPECT_FALSE(read_settings(dir / "none").value().has_value()) << "no file: nothing remembered";
}

// The environment file of an earlier release, and what is found after the move.
TEST(RememberedSettings, TheEnvironmentFileMovesOverOnce) {
    struct Case {
        std::string name;
        std::string environment;     // "{folder}" stands for the disk's folder
        bool folder_there;           // with an identity file
        std::optional<std::string> settings_before;
        // Whether settings taken from the environment file exist afterwards; false also where
        // settings were there before and win.
        bool expect_folder;
        bool expect_id;
    };
    // These cover a quoted and a bare value, a line that is only a comment, and settings that
    // already exist. The old file is moved aside in each of them, even where nothing is taken from
    // it.
    const Case cases[] = {
        {"quoted, on its disk", "# mine\nVANTREL_FOLDER=\"{folder}\"\n", true, std::nullopt, true, true},
        {"bare, disk away", "VANTREL_FOLDER={folder}\n", false, std::nullopt, true, false},
        {"the example, untouched", "#VANTREL_FOLDER=/home/ann/VantrelBackup\n", true, std::nullopt, false, false},
        {"settings already there", "VANTREL_FOLDER={folder}\n", true, "folder=/elsewhere\n", false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A space and double quotes in the name make the quoted and the bare form differ in the
        // file.
        const fs::path folder = dir / "My \"Disk\"";
        std::string environment = c.environment;
        if (auto at = environment.find("{folder}"); at != std::string::npos) {
            // The file's own quoting: a double quote escaped inside double quotes.
            std::string written = folder.string();
            // Only the quoted form needs escapes: the name then stands as My \"Disk\" in the file.
            // The bare form carries the path as it is.
            if (environment.find("\"{folder}\"") != std::string::npos) {
                written = dir.path().string() + "/My \\\"Disk\\\"";
            }
            // 8 is the length of "{folder}".
            environment.replace(at, 8, written);
        }
        std::string id;
        if (c.folder_there) {
            fs::create_directories(folder);
            // Created only when the disk is there, so the migration can pick up an id in that case
            // and has none to find when the disk is away.
            id = platform::create_identity_file(folder).value();
        }
        testing::write_file(environment_file_path(dir.path()), environment);
        if (c.settings_before) testing::write_file(settings_path(dir.path()), *c.settings_before);

        auto migrated = migrate_environment_file(dir.path());
        ASSERT_TRUE(migrated.ok()) << c.name << ": " << migrated.error().message;
        // True says that an environment file was found and moved, not that a folder was
        // remembered.
        EXPECT_TRUE(*migrated) << c.name;
        EXPECT_FALSE(fs::exists(environment_file_path(dir.path()))) << c.name << ": read once";
        // The moved file keeps its text unchanged, comments and quoting included.
        EXPECT_EQ(testing::read_file(migrated_environment_file_path(dir.path())), environment) << c.name;

        auto settings = read_settings(settings_path(dir.path()));
        ASSERT_TRUE(settings.ok()) << c.name;
        if (c.settings_before) {
            EXPECT_EQ(testing::read_file(settings_path(dir.path())), *c.settings_before) << c.name << ": left alone";
            continue;
        }
        if (!c.expect_folder) {
            EXPECT_FALSE(settings->has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(settings->has_value()) << c.name;
        EXPECT_EQ((*settings)->folder, folder) << c.name;
        // With the disk away the folder is remembered all the same, only without an id.
        EXPECT_EQ((*settings)->disk_id, c.expect_id ? std::optional(id) : std::nullopt) << c.name;
        EXPECT_TRUE((*settings)->background) << c.name << ": the file served only the unit";
        EXPECT_FALSE(migrate_environment_file(dir.path()).value()) << c.name << ": nothing the second time";
    }
}

TEST(RememberedSettings, TheSwitchRemembersTheFolderAndOpensItToTheUnit) {
    TempDir dir;
    // Starts from a file with the switch off and a key this release does not know: the switch must
    // turn the one on and keep the other.
    testing::write_file(settings_path(dir.path()), "background=off\nfrom_a_later_release=1\n");
    ASSERT_TRUE(remember_for_background(dir.path(), "/media/ann/Backup", some_id, "10.1.2.3").ok());
    RememberedSettings expected;
    expected.folder = fs::path("/media/ann/Backup");
    expected.disk_id = some_id;
    expected.address = "10.1.2.3";
    expected.background = true;
    expected.other_keys = {{"from_a_later_release", "1"}};
    // Comparing the optional with a plain value also fails when nothing was remembered.
    EXPECT_EQ(read_settings(settings_path(dir.path())).value(), expected);
    EXPECT_EQ(testing::read_file(platform::folder_drop_in_path(dir.path())),
              platform::folder_drop_in_text("/media/ann/Backup").value());

    // Changes the id in settings that already exist.
    ASSERT_TRUE(record_disk_id(dir.path(), "ffffffffffffffffffffffffffffffff").ok());
    EXPECT_EQ(read_settings(settings_path(dir.path())).value()->disk_id, "ffffffffffffffffffffffffffffffff");

    TempDir refused;
    // In a unit file the newline would end the folder's line and make the rest a directive of its
    // own. The refusal has to come before either file is written, or the settings would name a
    // folder the unit cannot open.
    auto unsafe = remember_for_background(refused.path(), "/srv/a\nExecStartPre=/bin/sh", some_id, std::nullopt);
    ASSERT_FALSE(unsafe.ok()) << "a name the unit file cannot carry";
    EXPECT_FALSE(fs::exists(settings_path(refused.path()))) << "nothing remembered";
    EXPECT_FALSE(fs::exists(platform::folder_drop_in_path(refused.path())));
}

}  // namespace
}  // namespace vantrel::service
