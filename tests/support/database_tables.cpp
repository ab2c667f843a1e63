/*
 * Creates a table and polls its description until it is ACTIVE, a failure other than not-found
 * comes back, or the timeout passes. Creation hands over to the wait, and both report failed calls
 * through the returned Outcome.
 */
#include "tests/support/database_tables.h"

#include <optional>

#include <fmt/format.h>

#include "tests/support/wait_until.h"

namespace telmora::test {

cloud::Outcome<cloud::Done> wait_for_active_table(const cloud::DynamoDbClient& db, const std::string& table,
                                                  std::chrono::milliseconds timeout) {
    std::string status = "unknown";
    std::optional<cloud::CloudError> failure;
    const bool settled = wait_until(
        [&] {
            const auto described = db.call("DescribeTable", nlohmann::json{{"TableName", table}});
            if (!described) {
                // Not found yet is answered the same way as a table still being created.
                if (described.error().code != "ResourceNotFoundException") failure = described.error();
                // True stops the polling on a real failure; a table that is merely not found gives
                // false and is asked for again.
                return failure.has_value();
            }
            // Kept for the timeout message: "unknown" means no description ever arrived, "missing"
            // that the answer held no status.
            status = described.value().value(nlohmann::json::json_pointer("/Table/TableStatus"), std::string("missing"));
            return status == "ACTIVE";
        },
        timeout, nullptr, std::chrono::milliseconds(10));
    // Checked before settled, because a failure also ends the wait with true.
    if (failure) return *failure;
    if (settled) return cloud::Done{};
    return cloud::CloudError{0, "TableNotActive",
                             fmt::format("Table {} is not ACTIVE after {} ms (status {}) on {}", table,
                                         timeout.count(), status, db.endpoint()),
                             false};
}

cloud::Outcome<cloud::Done> create_active_table(const cloud::DynamoDbClient& db, const nlohmann::json& request,
                                                std::chrono::milliseconds timeout) {
    const std::string table = request.value("TableName", std::string());
    const auto created = db.call("CreateTable", request);
    if (!created) {
        // Copied so that the error's other fields stay as they were while the message gains the
        // table and endpoint.
        cloud::CloudError error = created.error();
        error.message = fmt::format("Creating table {} on {}: {}", table, db.endpoint(), error.message);
        return error;
    }
    return wait_for_active_table(db, table, timeout);
}

}  // namespace telmora::test
