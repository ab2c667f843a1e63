#pragma once
// Tables on the database peer, ready for items. The peer answers CreateTable while the
// table is still CREATING and refuses items for it ("Requested resource not found")
// until it turns ACTIVE, so a fixture waits for that before it writes or hands out the table.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/cloud/cloud_error.h"
#include "common/cloud/dynamodb_client.h"

namespace telmora::test {

// Polls DescribeTable until `table` is ACTIVE; the error names the table and its last status.
cloud::Outcome<cloud::Done> wait_for_active_table(const cloud::DynamoDbClient& db, const std::string& table,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends a CreateTable request, then waits until the table it names is ACTIVE.
cloud::Outcome<cloud::Done> create_active_table(const cloud::DynamoDbClient& db, const nlohmann::json& request,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace telmora::test
