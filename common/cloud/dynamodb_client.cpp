/*
 * Translates typed table requests into DynamoDB JSON calls and the answers back into attribute
 * maps. Each operation builds a body, sends it through call and decodes what it needs from the
 * response. Encoding and decoding can throw std::invalid_argument; the operations catch it and
 * return an error outcome, with separate errors for a bad request and a bad response. scan_all is
 * built on scan and follows its page keys.
 */
#include "common/cloud/dynamodb_client.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/cloud/attribute_value_json.h"

namespace telmora::cloud {

using nlohmann::json;

namespace {

// For requests that fail before they are sent, hence status 0. Not retryable, because the same
// input would fail the same way again.
CloudError invalid_request(const std::string& operation, const std::string& what) {
    return CloudError{0, "InvalidArgument", fmt::format("{} request: {}", operation, what), false};
}

// Empty maps are left out because the service rejects a request that carries an empty one.
// Encoding the values may throw, so callers run this inside their try block.
void add_expressions(json& body, const ExpressionNames& names, const AttributeMap& values) {
    if (!names.empty()) body["ExpressionAttributeNames"] = names;
    if (!values.empty()) body["ExpressionAttributeValues"] = attribute_map_to_json(values);
}

}  // namespace

DynamoDbClient::DynamoDbClient(ClientConfiguration config, std::shared_ptr<CredentialsProvider> credentials)
    : service_("dynamodb", "dynamodb", std::move(config), std::move(credentials)) {}

// Shared by all operations, so the JSON protocol version and the target prefix are set in one
// place.
Outcome<json> DynamoDbClient::call(const std::string& operation, const json& body) const {
    return service_.call_json("application/x-amz-json-1.0", "DynamoDB_20120810", operation, body);
}

// Reads one page. Optional parts enter the body only when set, so the service's own defaults apply
// otherwise.
Outcome<ScanPage> DynamoDbClient::scan(const ScanRequest& request) const {
    json body{{"TableName", request.table}};
    if (!request.filter_expression.empty()) body["FilterExpression"] = request.filter_expression;
    if (!request.projection_expression.empty()) body["ProjectionExpression"] = request.projection_expression;
    try {
        add_expressions(body, request.expression_attribute_names, request.expression_attribute_values);
        // Resumes behind the last key of an earlier page; without it the scan starts at the
        // beginning of the table.
        if (!request.exclusive_start_key.empty())
            body["ExclusiveStartKey"] = attribute_map_to_json(request.exclusive_start_key);
    } catch (const std::invalid_argument& e) {
        // Returning here means a request that cannot be encoded is never sent.
        return invalid_request("Scan", e.what());
    }
    if (request.limit) body["Limit"] = *request.limit;
    if (request.consistent_read) body["ConsistentRead"] = true;

    auto response = call("Scan", body);
    if (!response) return response.error();
    const json& out = response.value();
    try {
        ScanPage page;
        // An answer without Items gives an empty page, not an error.
        if (out.contains("Items")) {
            if (!out["Items"].is_array()) return invalid_response("Scan", "Items is not an array");
            for (const auto& item : out["Items"]) page.items.push_back(attribute_map_from_json(item));
        }
        // Stays empty when the service sends no key, which is how scan_all recognises the last
        // page.
        if (out.contains("LastEvaluatedKey")) page.last_evaluated_key = attribute_map_from_json(out["LastEvaluatedKey"]);
        return page;
    } catch (const std::invalid_argument& e) {
        return invalid_response("Scan", e.what());
    }
}

// Collects the items of all pages in memory. The request is taken by value because its start key
// is overwritten for each further page. A limit in the request applies to each page, not to the
// total. Any failing page discards what was gathered and returns the error.
Outcome<std::vector<AttributeMap>> DynamoDbClient::scan_all(ScanRequest request, size_t max_pages) const {
    std::vector<AttributeMap> items;
    for (size_t pages = 1;; ++pages) {
        auto page = scan(request);
        if (!page) return page.error();
        auto& value = page.value();
        for (auto& item : value.items) items.push_back(std::move(item));
        // The end is decided by the key and not by the item count, since a filter can leave a page
        // empty while more of the table remains.
        if (value.last_evaluated_key.empty()) return items;
        // Tested after the last-page check, so a scan that ends exactly at the limit succeeds.
        // With max_pages 2, a second page without a key returns the items, while one with a key
        // gives TooManyPages. Zero means no limit.
        if (max_pages && pages >= max_pages)
            return CloudError{0, "TooManyPages", fmt::format("Scan of {} exceeded {} pages", request.table, max_pages),
                              false};
        request.exclusive_start_key = std::move(value.last_evaluated_key);
    }
}

// Reads one page of the items that match the key condition. A non-empty last_evaluated_key in the
// result tells the caller that the query stopped before its end.
Outcome<ScanPage> DynamoDbClient::query(const QueryRequest& request) const {
    json body{{"TableName", request.table}, {"KeyConditionExpression", request.key_condition_expression}};
    try {
        add_expressions(body, request.expression_attribute_names, request.expression_attribute_values);
    } catch (const std::invalid_argument& e) {
        return invalid_request("Query", e.what());
    }
    if (request.limit) body["Limit"] = *request.limit;
    if (request.consistent_read) body["ConsistentRead"] = true;

    auto response = call("Query", body);
    if (!response) return response.error();
    const json& out = response.value();
    try {
        ScanPage page;
        if (out.contains("Items")) {
            // One malformed item fails the whole page, so callers do not get a partial result that
            // looks complete.
            if (!out["Items"].is_array()) return invalid_response("Query", "Items is not an array");
            for (const auto& item : out["Items"]) page.items.push_back(attribute_map_from_json(item));
        }
        if (out.contains("LastEvaluatedKey")) page.last_evaluated_key = attribute_map_from_json(out["LastEvaluatedKey"]);
        return page;
    } catch (const std::invalid_argument& e) {
        return invalid_response("Query", e.what());
    }
}

// Has two levels of result: an error outcome when the call fails, and a successful one holding an
// empty optional when the key has no item. Callers need to check both.
Outcome<std::optional<AttributeMap>> DynamoDbClient::get_item(const GetItemRequest& request) const {
    json body{{"TableName", request.table}};
    try {
        body["Key"] = attribute_map_to_json(request.key);
    } catch (const std::invalid_argument& e) {
        return invalid_request("GetItem", e.what());
    }
    if (!request.projection_expression.empty()) body["ProjectionExpression"] = request.projection_expression;
    // Set directly and not through add_expressions, because GetItem takes names for its projection
    // but no expression values.
    if (!request.expression_attribute_names.empty())
        body["ExpressionAttributeNames"] = request.expression_attribute_names;
    if (request.consistent_read) body["ConsistentRead"] = true;

    auto response = call("GetItem", body);
    if (!response) return response.error();
    const json& out = response.value();
    if (!out.contains("Item")) return std::optional<AttributeMap>();
    try {
        return std::optional<AttributeMap>(attribute_map_from_json(out["Item"]));
    } catch (const std::invalid_argument& e) {
        return invalid_response("GetItem", e.what());
    }
}

// Writes a whole item, replacing an existing one with the same key. A condition expression can
// prevent that; a condition that does not hold comes back as an error from the call.
Outcome<Done> DynamoDbClient::put_item(const PutItemRequest& request) const {
    json body{{"TableName", request.table}};
    try {
        body["Item"] = attribute_map_to_json(request.item);
        add_expressions(body, request.expression_attribute_names, request.expression_attribute_values);
    } catch (const std::invalid_argument& e) {
        return invalid_request("PutItem", e.what());
    }
    if (!request.condition_expression.empty()) body["ConditionExpression"] = request.condition_expression;
    auto response = call("PutItem", body);
    if (!response) return response.error();
    // The response body is not examined, as success carries no data for the caller.
    return Done{};
}

}  // namespace telmora::cloud
