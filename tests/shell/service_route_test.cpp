#include "shell/service_route.h"

#include <gtest/gtest.h>

#include "service_bus/service_export.h"
#include "support/private_session_bus.h"
#include "support/quiet_environment.h"
#include "support/temp_dir.h"

namespace vantrel::shell {
namespace {

using testing::PrivateSessionBus;
using testing::TempDir;

const service::ServiceCommand& command(std::string_view name) {
    for (const auto& each : service::service_commands()) {
        if (each.name == name) return each;
    }
    throw std::logic_error("no such command");
}

TEST(ServiceRoute, WithoutABackgroundServiceTheCommandsRunHere) {
    PrivateSessionBus bus;
    service::ServiceState here(testing::quiet_environment());
    ServiceRoute route(here);
    TempDir folder;
    auto chosen = route.run(command("set_folder"), {{"path", folder.path().string()}});
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_FALSE(route.attached());
    EXPECT_TRUE(here.folder_chosen());
    EXPECT_FALSE(route.served_folder());
}

// The window opened beside the user's background service shows that
// service, and its commands act on it; nothing is served here.
TEST(ServiceRoute, TheWindowFollowsTheBackgroundServiceWhileItRuns) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    service::ServiceState background(testing::quiet_environment());
    TempDir served;
    ASSERT_TRUE(service::set_folder(background, served.path().string()));
    ASSERT_TRUE(service::start_service(background));
    auto exported = service_bus::ServiceExport::start(background);
    ASSERT_TRUE(exported) << exported.error().message;

    service::ServiceState here(testing::quiet_environment());
    ServiceRoute route(here);
    auto status = route.run(command("get_status"), nlohmann::json::object());
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(route.attached());
    EXPECT_EQ((*status)["running"], true);
    EXPECT_EQ((*status)["folder"], served.path().string());
    EXPECT_EQ(route.served_folder(), served.path());

    // A choice of folder reaches the background service; the window's own
    // state stays untouched and serves nothing.
    auto refused = route.run(command("set_folder"), {{"path", (served.path() / "origin").string()}});
    ASSERT_FALSE(refused) << "a folder inside the served one is refused by the background service";
    EXPECT_FALSE(here.folder_chosen());
    EXPECT_FALSE(here.running());

    // Where the background service ends, the window is on its own again.
    exported->reset();
    auto alone = route.run(command("get_status"), nlohmann::json::object());
    ASSERT_TRUE(alone);
    EXPECT_FALSE(route.attached());
    EXPECT_EQ((*alone)["running"], false);
    EXPECT_FALSE(route.served_folder());
}

}  // namespace
}  // namespace vantrel::shell
