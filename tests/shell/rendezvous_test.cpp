/*
 * Checks that claim() on one socket path yields a listener for the first caller and a completed
 * hand-over for a later one. The later claim() returns before accept_one() is called, so both
 * sides can run one after the other on a single thread. Arguments and working directory must
 * arrive unchanged, non-ASCII text included.
 */
#include "shell/rendezvous.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel::shell {
namespace {

TEST(Rendezvous, TheFirstCopyListensAndALaterOneHandsOver) {
    testing::TempDir dir;
    const auto path = dir / "app.vantrel.backup.sock";
    auto first = claim(path, {{"vantrel"}, "/home/a"});
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(std::holds_alternative<RendezvousListener>(*first));

    auto second = claim(path, {{"vantrel", "--automation", "名字"}, "/tmp/工作"});
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));

    auto handover = std::get<RendezvousListener>(*first).accept_one();
    ASSERT_TRUE(handover.ok()) << handover.error().message;
    EXPECT_EQ(handover->arguments, (std::vector<std::string>{"vantrel", "--automation", "名字"}));
    EXPECT_EQ(handover->working_directory, "/tmp/工作");
}

TEST(Rendezvous, AFileLeftByADeadCopyIsTakenOver) {
    testing::TempDir dir;
    const auto path = dir / "app.vantrel.backup.sock";
    // A plain file, not a socket: nobody can be listening behind it, so claim() has to replace it
    // instead of failing.
    testing::write_file(path, "left behind");
    auto next = claim(path, {});
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(std::holds_alternative<RendezvousListener>(*next));
    // and it is reachable now
    auto later = claim(path, {{"vantrel"}, "/"});
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
}

}  // namespace
}  // namespace vantrel::shell
