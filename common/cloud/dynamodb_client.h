#pragma once
// Database client (JSON protocol): Scan with pagination, one page of a Query,
// GetItem and PutItem with condition expressions.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/cloud/aws_credentials.h"
#include "common/cloud/client_configuration.h"
#include "common/cloud/service_client.h"
#include "common/storage/attribute_value.h"

namespace telmora::cloud {

using ExpressionNames = std::map<std::string, std::string>;  // "#n" -> attribute name

struct ScanRequest {
    std::string table;
    std::string filter_expression;      // empty: none
    std::string projection_expression;  // empty: every attribute
    ExpressionNames expression_attribute_names;
    AttributeMap expression_attribute_values;  // ":v" -> value
    std::optional<int> limit;                  // items evaluated per page
    AttributeMap exclusive_start_key;          // empty: from the start
    bool consistent_read = false;
};

struct ScanPage {
    std::vector<AttributeMap> items;
    AttributeMap last_evaluated_key;  // empty on the last page
};

struct QueryRequest {
    std::string table;
    std::string key_condition_expression;  // "#k = :v"
    ExpressionNames expression_attribute_names;
    AttributeMap expression_attribute_values;
    std::optional<int> limit;
    bool consistent_read = false;
};

struct GetItemRequest {
    std::string table;
    AttributeMap key;
    std::string projection_expression;
    ExpressionNames expression_attribute_names;
    bool consistent_read = false;
};

struct PutItemRequest {
    std::string table;
    AttributeMap item;
    std::string condition_expression;  // empty: unconditional
    ExpressionNames expression_attribute_names;
    AttributeMap expression_attribute_values;
};

// Error code of a put whose condition did not hold.
inline constexpr const char* kConditionalCheckFailed = "ConditionalCheckFailedException";

class DynamoDbClient {
public:
    DynamoDbClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials);

    Outcome<ScanPage> scan(const ScanRequest& request) const;
    // Follows the pages until the last; max_pages bounds a runaway table (0: no bound).
    Outcome<std::vector<AttributeMap>> scan_all(ScanRequest request, size_t max_pages = 0) const;
    // The first page of the items whose key matches; last_evaluated_key tells whether more follow.
    Outcome<ScanPage> query(const QueryRequest& request) const;
    // The item, or nullopt when the table holds none under the key.
    Outcome<std::optional<AttributeMap>> get_item(const GetItemRequest& request) const;
    // A refused condition is the error kConditionalCheckFailed.
    Outcome<Done> put_item(const PutItemRequest& request) const;

    // Any other operation of the JSON protocol ("CreateTable", ...), body in and out.
    Outcome<nlohmann::json> call(const std::string& operation, const nlohmann::json& body) const;

    void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) { service_.set_cancel_flag(std::move(flag)); }
    const std::string& endpoint() const { return service_.endpoint(); }

private:
    ServiceClient service_;
};

}  // namespace telmora::cloud
