/*
 * Runs the eject and the SMART query against a mock udisks2 on a private system bus. Each case
 * starts a fresh mock from JSON parameters, points the system bus address at it, waits until the
 * udisks2 name is owned and then calls the function under test. The eject cases also compare the
 * calls the mock recorded with the expected sequence. The remaining checks use an address that
 * leads nowhere and a bus that has no udisks2 on it.
 */
#include "platform/disk_eject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system_bus.h"
#include "support/mock_system_bus.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

const std::string mock_template = std::string(VANTREL_TEST_SOURCE_DIR) + "/platform/udisks2_mock.py";

// The mock takes a moment to claim its name on the bus.
bool udisks_on_bus() {
    // Each try opens a new connection, so a bus that is not ready yet merely costs another round.
    // The pause is the loop's step expression and therefore also runs after `continue`.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        auto bus = open_system_bus();
        if (!bus) continue;
        BusError error;
        sd_bus_message* raw_reply = nullptr;
        // The question goes to the bus daemon and not to the mock, so waiting adds nothing to the
        // mock's record of calls.
        const int rc = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner", &error.value, &raw_reply, "s",
                                          "org.freedesktop.UDisks2");
        const BusMessage reply(raw_reply);
        // sd-bus stores a D-Bus boolean in an int; a C++ bool would be too small for what it
        // writes.
        int owned = 0;
        if (rc >= 0 && sd_bus_message_read(reply.get(), "b", &owned) >= 0 && owned != 0) return true;
    }
    return false;
}

// A file that cannot be opened gives an empty string, so a missing record shows up as a mismatch
// with the expected calls.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One eject and its outcome. `calls` is the full expected record, one line per call in order, with
// BLOCK and DRIVE standing for object paths that the test fills in.
struct Case {
    const char* name;
    const char* parameters;  // besides "record"
    const char* device;
    // The drive afterwards; absent: the eject fails with `failure_code` and a text holding `failure`.
    std::optional<DriveAfterEject> drive;
    // 0 means that the code is not compared and the failure text alone decides.
    int failure_code;
    const char* failure;
    const char* calls;
};

TEST(DiskEject, UnmountsThenPowersOffOrDeletesTheLoopAsTheDiskAllows) {
    const std::string block = "/org/freedesktop/UDisks2/block_devices/disk1";
    const std::string drive = "/org/freedesktop/UDisks2/drives/disk";
    // A loop device has "/" as its drive, the D-Bus way of naming no object, and gets Loop.Delete
    // in place of PowerOff. The unknown device is /dev/sdc1 while the mock is given /dev/sdb1, so
    // the sequence ends after ResolveDevice. In the busy case it ends after Unmount: a drive whose
    // file system is still mounted must not be powered off.
    const Case cases[] = {
        {"a drive that powers off", R"("device": "/dev/sdb1", "drive": "/org/freedesktop/UDisks2/drives/disk")",
         "/dev/sdb1", DriveAfterEject::powered_off, 0, "",
         "ResolveDevice /dev/sdb1\nUnmount BLOCK\nPowerOff DRIVE\n"},
        {"a drive that cannot",
         R"("device": "/dev/sdb1", "drive": "/org/freedesktop/UDisks2/drives/disk", "can_power_off": false)",
         "/dev/sdb1", DriveAfterEject::left_on, 0, "", "ResolveDevice /dev/sdb1\nUnmount BLOCK\n"},
        {"a loop device", R"("device": "/dev/loop3", "drive": "/")", "/dev/loop3", DriveAfterEject::loop_deleted, 0,
         "", "ResolveDevice /dev/loop3\nUnmount BLOCK\nLoop.Delete BLOCK\n"},
        {"a device udisks2 does not know (no udev)", R"("device": "/dev/sdb1")", "/dev/sdc1", std::nullopt,
         udisks_unavailable_code, "udisks2 unavailable", "ResolveDevice /dev/sdc1\n"},
        {"a busy file system",
         R"("device": "/dev/sdb1", "drive": "/org/freedesktop/UDisks2/drives/disk", "busy": "target is busy")",
         "/dev/sdb1", std::nullopt, 0, "target is busy", "ResolveDevice /dev/sdb1\nUnmount BLOCK\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto record = dir.path() / "calls";
        // `parameters` holds bare JSON members. The braces and the "record" member are added here,
        // so the text must not be empty or end in a comma.
        testing::MockSystemService udisks(
            mock_template, std::string("{") + c.parameters + R"(, "record": ")" + record.string() + "\"}");
        ASSERT_FALSE(udisks.address().empty()) << "dbus-daemon did not start";
        // This has to stand before the wait below, which opens whatever system bus the address
        // names.
        testing::SystemBusAddress bus(udisks.address());
        ASSERT_TRUE(udisks_on_bus());

        auto ejected = eject_with_udisks(c.device);
        if (c.drive) {
            ASSERT_TRUE(ejected.ok()) << ejected.error().message;
            EXPECT_EQ(*ejected, *c.drive);
        } else {
            ASSERT_FALSE(ejected.ok());
            if (c.failure_code != 0) {
                EXPECT_EQ(ejected.error().code, c.failure_code);
            }
            EXPECT_NE(ejected.error().message.find(c.failure), std::string::npos) << ejected.error().message;
        }
        std::string calls = c.calls;
        const std::pair<std::string, std::string> names[] = {{"BLOCK", block}, {"DRIVE", drive}};
        for (const auto& [word, path] : names) {
            // Each search starts again from the front. It ends because the inserted paths have
            // "block_devices" and "drives" in lower case and never contain the capital words.
            // "Unmount BLOCK", for example, becomes "Unmount
            // /org/freedesktop/UDisks2/block_devices/disk1".
            for (auto at = calls.find(word); at != std::string::npos; at = calls.find(word)) {
                calls.replace(at, word.size(), path);
            }
        }
        // The whole record is compared, so an extra, missing or misplaced call fails the case.
        EXPECT_EQ(read_text(record), calls);
    }
}

TEST(DiskHealth, TheDrivesSmartVerdictWhereUdisksHasOne) {
    struct HealthCase {
        const char* name;
        const char* parameters;  // besides "record"
        // Absent means that there is no verdict, which is still a successful answer and not an
        // error.
        std::optional<bool> failing;
    };
    const HealthCase cases[] = {
        {"a failing drive", R"("drive": "/org/freedesktop/UDisks2/drives/disk", "smart_failing": true)", true},
        {"a healthy drive", R"("drive": "/org/freedesktop/UDisks2/drives/disk", "smart_failing": false)", false},
        {"a drive without SMART", R"("drive": "/org/freedesktop/UDisks2/drives/disk")", std::nullopt},
        {"a loop device", R"("drive": "/")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::MockSystemService udisks(mock_template, std::string("{") + c.parameters + R"(, "record": ")" +
                                                             (dir.path() / "calls").string() + "\"}");
        ASSERT_FALSE(udisks.address().empty()) << "dbus-daemon did not start";
        testing::SystemBusAddress bus(udisks.address());
        ASSERT_TRUE(udisks_on_bus());
        // The device is the same for each case; the drive and SMART parameters given to the mock
        // make the difference.
        auto failing = smart_failing_with_udisks("/dev/sdb1");
        ASSERT_TRUE(failing.ok()) << failing.error().message;
        EXPECT_EQ(*failing, c.failing);
    }
    // With no bus to ask, the query must fail with the unavailable code instead of passing for a
    // drive without a verdict.
    testing::SystemBusAddress nowhere("unix:path=/nonexistent/vantrel-no-bus");
    auto unknown = smart_failing_with_udisks("/dev/sdb1");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, udisks_unavailable_code);
}

TEST(DiskEject, UnavailableWithoutUdisksOnTheBus) {
    testing::TempDir dir;
    // The socket path lies in a fresh folder where nothing creates it, so connecting fails.
    testing::SystemBusAddress nowhere("unix:path=" + (dir.path() / "no_bus").string());
    auto ejected = eject_with_udisks("/dev/sdb1");
    ASSERT_FALSE(ejected.ok());
    EXPECT_EQ(ejected.error().code, udisks_unavailable_code);

    // A bus without udisks2 on it.
    testing::MockSystemService other(std::string(VANTREL_TEST_SOURCE_DIR) + "/platform/firewalld_mock.py");
    ASSERT_FALSE(other.address().empty()) << "dbus-daemon did not start";
    testing::SystemBusAddress bus(other.address());
    // There is no wait for a name here, because the absence of udisks2 is the very condition being
    // tested.
    ejected = eject_with_udisks("/dev/sdb1");
    ASSERT_FALSE(ejected.ok());
    EXPECT_EQ(ejected.error().code, udisks_unavailable_code);
}

}  // namespace
}  // namespace vantrel::platform
