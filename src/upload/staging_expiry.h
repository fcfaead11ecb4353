// Expiry of waiting parts while the service runs, by the rule of the start's
// tidying: an item that has waited more than 30 days for its other parts is
// given up (its staging row and folder go), and so is a staging folder or an
// upload temporary file that nothing has touched for 30 days. Runs under the
// commit lock, so no upload stages or commits meanwhile. Logs what it
// removed and never fails. Any thread.
#pragma once

#include <filesystem>
#include <mutex>

namespace vantrel::upload {

void expire_waiting_parts(const std::filesystem::path& folder, std::mutex& commit_lock);

}  // namespace vantrel::upload
