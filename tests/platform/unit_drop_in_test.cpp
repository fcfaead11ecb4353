/*
 * Turns a folder path into a small systemd settings file that lets the background service write
 * there, and checks the text, the file's place and its removal. The text is built first and may be
 * refused; writing uses that same text, so a refused path never reaches the disk. One table holds
 * both outcomes by turning a refusal into a line of its own.
 */
#include "platform/unit_drop_in.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string line_of(const Result<std::string>& text) {
    // A refusal becomes an ordinary string, so it can be compared in the same column as an
    // accepted line.
    if (!text) return "refused: " + text.error().message;
    const auto at = text->find("ReadWritePaths=");
    // The length is the distance to the next newline, so the line is returned without it.
    return text->substr(at, text->find('\n', at) - at);
}

// What the drop-in says for each awkward name: quoted so that systemd reads
// the same path back (the end-to-end test of the unit reads them back from a
// real manager), or refused.
TEST(UnitDropIn, FolderNamesAreQuotedForUnitFilesOrRefused) {
    struct Case {
        std::string folder;
        std::string line;
    };
    // Double quotes and backslashes gain a backslash, and % is doubled because systemd expands it:
    // "100%h" becomes "100%%h". The leading "-" makes systemd ignore a path that does not exist.
    // In the row with invalid UTF-8, each of the two bad bytes is shown as one replacement
    // character.
    const Case cases[] = {
        {"/media/ann/Backup", R"(ReadWritePaths="-/media/ann/Backup")"},
        {"/srv/My Photos", R"(ReadWritePaths="-/srv/My Photos")"},
        {"/srv/a \"b\" 'c'", R"(ReadWritePaths="-/srv/a \"b\" 'c'")"},
        {"/srv/100%h", R"(ReadWritePaths="-/srv/100%%h")"},
        {"/srv/back\\slash", R"(ReadWritePaths="-/srv/back\\slash")"},
        {"/srv/照片", R"(ReadWritePaths="-/srv/照片")"},
        {"/srv/a\nExecStartPre=/bin/sh -c evil",
         "refused: 后台服务无法使用这个文件夹（名称含有控制字符，例如换行）: /srv/a\nExecStartPre=/bin/sh -c evil"},
        {"/srv/tab\there", "refused: 后台服务无法使用这个文件夹（名称含有控制字符，例如换行）: /srv/tab\there"},
        {"/srv/\xff\xfe", "refused: 后台服务无法使用这个文件夹（名称不是 UTF-8 文字）: /srv/\xef\xbf\xbd\xef\xbf\xbd"},
        {"relative", "refused: 后台服务无法使用这个文件夹（不是绝对路径）: relative"},
    };
    for (const auto& c : cases) {
        const auto text = folder_drop_in_text(c.folder);
        EXPECT_EQ(line_of(text), c.line) << c.folder;
        if (!text) {
            EXPECT_EQ(text.error().code, EINVAL);
            continue;
        }
        EXPECT_TRUE(text->find("\n[Service]\n") != std::string::npos);
        // The count also proves that no folder name has added a line of its own, which would be
        // read as another setting.
        EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3) << "one comment, two lines";
    }
}

TEST(UnitDropIn, WrittenReplacedAndRemoved) {
    TempDir dir;
    const fs::path file = folder_drop_in_path(dir.path());
    EXPECT_EQ(file, dir / "systemd/user/vantrel-server.service.d/vantrel-folder.conf");
    ASSERT_TRUE(write_folder_drop_in(dir.path(), "/srv/one").ok());
    ASSERT_TRUE(write_folder_drop_in(dir.path(), "/srv/two").ok());
    EXPECT_EQ(testing::read_file(file), folder_drop_in_text("/srv/two").value());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from the mode and keeps the permissions, so the comparison
    // is with 0644 alone.
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    EXPECT_FALSE(write_folder_drop_in(dir.path(), "/srv/a\nb").ok());
    // The text for "/srv/two" must survive, so the refusal has to come before the existing file is
    // opened for writing or removed.
    EXPECT_EQ(testing::read_file(file), folder_drop_in_text("/srv/two").value()) << "a refusal changes nothing";

    // The value tells whether a file was there to remove. Finding none is still a success, so
    // removal can be repeated.
    EXPECT_TRUE(remove_folder_drop_in(dir.path()).value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(remove_folder_drop_in(dir.path()).value()) << "none left";
}

}  // namespace
}  // namespace vantrel::platform
