// The backup service's names on this user's session bus, and how a window
// command's name becomes a method's name ("get_status" is GetStatus). Shared
// by the service that owns the names and the window that calls them. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::service_bus {

inline constexpr const char* bus_name = "app.vantrel.backup.Service";
inline constexpr const char* object_path = "/app/vantrel/backup/Service";
inline constexpr const char* interface_name = "app.vantrel.backup.Service";
// The error every refused or failed command answers with; its message is
// the text the window shows.
inline constexpr const char* failure_error = "app.vantrel.backup.Service.Error.Failed";
// The status (the get_status JSON) whenever it changes.
inline constexpr const char* status_signal = "StatusChanged";

// "get_status" → "GetStatus".
std::string method_name(std::string_view command);
// The command a method stands for, among the service's commands.
std::optional<std::string_view> command_of_method(std::string_view method);

}  // namespace vantrel::service_bus
