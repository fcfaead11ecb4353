// The service's side of damaged files: what a verification found is kept
// (each file's bytes copied to the damaged area, the damage recorded) and
// told; the window's list of damaged items; an item sent again by the
// person's choice; and a verification that braked, told. Every write goes
// through the running store, under its commit lock, on a disk confirmed to
// take writes. Any thread; failures are logged or answered.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/verify_progress.h"
#include "common/result.h"

namespace vantrel::service {

class ServiceState;

// Copies and records each damaged file of `folder` not kept already (a
// later pass finds the same file again), then tells the person which items
// are damaged. A file whose copy fails is recorded without one (it cannot be
// sent again until a copy is kept) and logged.
void keep_found_damage(ServiceState& state, const std::filesystem::path& folder,
                       const std::vector<catalogue::DamagedFile>& damaged);

// A pass that braked: the person is told, nothing else happens.
void tell_verification_braked(ServiceState& state, const catalogue::VerifyPass& pass);

// {"items": [{"id", "names", "found_at", "state"}]}, one per damaged item,
// newest first; "state" is "damaged" (the person may choose to have it sent
// again), "resend" (chosen, waiting for the phone) or "whole" (the phone sent
// it again). Null without a folder.
nlohmann::ordered_json get_damaged_items(const ServiceState& state);

// The person's choice "让手机重新发送" for item `id`.
Result<nlohmann::ordered_json> resend_damaged_item(ServiceState& state, const std::string& id);

}  // namespace vantrel::service
