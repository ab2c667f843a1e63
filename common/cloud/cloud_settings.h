#pragma once
// Deployment values of the public cloud backend: every endpoint, pool, account
// and bucket is a setting so that a deployment (or a test) can point them elsewhere.

#include <string>

#include "common/cloud/client_configuration.h"

namespace telmora::cloud {

struct CloudSettings {
    std::string region = "us-east-1";
    std::string account_id;        // 12 decimal digits
    std::string identity_pool_id;  // "<region>:<uuid>"
    std::string log_bucket;        // bucket of the alpha log uploads (also the client bucket)
    // Names of the maker's tables, buckets and function.
    std::string archive_table = "OpenDataArchive";
    std::string archive_list_bucket = "telmora-oda-lists";  // holds the archive's file list
    std::string progress_table = "EngineProgress";
    std::string collections_table = "RozorEridorezoraDavor";  // central hashes of finalized collections
    std::string public_collection_bucket = "telmora-public-collections";
    std::string tmc_table = "TMC";  // published collections the viewer lists
    // Tables the viewer writes accepted tags to; their objects go to log_bucket.
    std::string tag_table = "Tag";                   // tags of public collections
    std::string external_tag_table = "ExternalTag";  // every accepted tag
    std::string download_switch_bucket = "telmora-download-switch";
    // Downloads are allowed only while the switch object holds exactly these 8 bytes.
    std::string download_switch_value = "VUV-GO-1";
    std::string throttle_function = "throttle_vuv_download_func";
    // Endpoint overrides (scheme://host[:port]); empty means the public regional endpoint.
    std::string cognito_endpoint;
    std::string s3_endpoint;
    std::string dynamodb_endpoint;
    std::string lambda_endpoint;
    long request_timeout_ms = 3000;
    long connect_timeout_ms = 1000;
    int max_attempts = 3;
    long retry_base_delay_ms = 100;

    // Client configuration for one service with this region, time-outs and retries.
    ClientConfiguration client_configuration(const std::string& endpoint_override) const;
};

// Process-wide settings; the program fills them at start-up from its configuration.
CloudSettings cloud_settings();
void set_cloud_settings(const CloudSettings& settings);

}  // namespace telmora::cloud
