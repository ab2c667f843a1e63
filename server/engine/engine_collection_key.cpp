// The collection key: made and recorded in the collections table when a job starts
// without a checkpoint, found again through the uuid file when it resumes, and the
// item's update with the central hash at finalize. Without an authenticator (local
// resources only) the key material is kept in the collection's owner-only key file in
// the prep folder instead, so that a later run resumes the job.
// Key material is never logged or shown.

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "common/regular_file.h"
#include "common/storage/atomic_file.h"
#include "common/storage/checkpoint_file.h"
#include "common/storage/cipher.h"
#include "common/storage/collection_details.h"
#include "common/storage/collection_files.h"
#include "common/storage/hashing.h"
#include "common/storage/identifier_checks.h"
#include "server/engine/engine.h"
#include "server/engine/engine_checkpoints.h"
#include "server/engine/local_collection_key.h"

namespace telmora {

namespace {

const AttributeValue& member(const AttributeMap& map, const char* name) {
    const auto found = map.find(name);
    if (found == map.end() || !found->second) throw std::out_of_range("invalid map<K, T> key");
    return *found->second;
}

// Copies the item's key material into the record; a wrong length is refused before the
// record changes.
void take_key_material(const AttributeMap& item, const std::string& collection_id, TMCMetadata& record) {
    const auto& metadata = member(item, "metadata").as_map();
    const auto& key_text = member(metadata, "encryption_key").as_string();
    const auto& iv_text = member(metadata, "encryption_iv").as_string();
    Bytes32 key{};
    Bytes16 iv{};
    if (key_text.size() != 64 || iv_text.size() != 32 || !hex_to_bytes32(key_text, key) ||
        !hex_to_bytes16(iv_text, iv))
        throw std::runtime_error(fmt::format("Stored key material of {} is not valid", collection_id));
    record.encryption_key = key;
    record.encryption_iv = iv;
}

std::shared_ptr<AttributeValue> string_value(std::string text) {
    return std::make_shared<AttributeValue>(AttributeValue::string(std::move(text)));
}

AttributeMap collection_item(const TMCMetadata& record) {
    AttributeMap metadata;
    record.to_item(metadata);
    AttributeMap item;
    item["uuid"] = string_value(record.uuid);
    item["collection_id"] = string_value(record.basename);
    item["metadata"] = std::make_shared<AttributeValue>(AttributeValue::map(std::move(metadata)));
    return item;
}

}  // namespace

std::shared_ptr<cloud::DynamoDbClient> Engine::collections_client() {
    if (!authenticator) return nullptr;
    return authenticator->get_dynamodb_client();
}

std::string Engine::collections_table() const {
    return authenticator ? authenticator->settings().collections_table : std::string();
}

cloud::Outcome<cloud::Done> Engine::put_collection_details(const std::shared_ptr<TMCMetadata>& metadata) {
    const auto client = collections_client();
    if (!client) return cloud::CloudError{0, "NotLoggedIn", "Not logged in!", false};
    cloud::PutItemRequest request;
    request.table = collections_table();
    request.item = collection_item(*metadata);
    request.condition_expression = "attribute_not_exists(collection_id)";
    return client->put_item(request);
}

cloud::Outcome<cloud::Done> Engine::put_collection_details_with_hash(const std::shared_ptr<TMCMetadata>& metadata) {
    const auto client = collections_client();
    if (!client) return cloud::CloudError{0, "NotLoggedIn", "Not logged in!", false};
    cloud::PutItemRequest request;
    request.table = collections_table();
    request.item = collection_item(*metadata);
    flatbuffers::FlatBufferBuilder builder;
    metadata->to_flatbuffer(builder);
    Bytes32 digest{};
    blake3_hash(builder.GetBufferPointer(), builder.GetSize(), digest);
    request.item["plain_tmc_hash"] = string_value(bytes32_to_hex(digest));
    request.condition_expression = "collection_id = :collection_id";
    request.expression_attribute_values[":collection_id"] = string_value(metadata->basename);
    return client->put_item(request);
}

AttributeMap Engine::existing_collection_item(const std::shared_ptr<TMCMetadata>& metadata) {
    const std::string table = collections_table();
    const std::string& id = job.collection_id;
    const auto client = collections_client();
    if (!client) throw std::runtime_error("Failed to get existing .tmc details from DynamoDB: failed request");
    cloud::QueryRequest request;
    request.table = table;
    request.key_condition_expression = "collection_id = :collection_id";
    request.expression_attribute_values[":collection_id"] = string_value(id);
    request.consistent_read = true;
    const auto page = client->query(request);
    if (!page) {
        logger->error("GetItem {} from {} failed: {}", id, table, page.error().describe());
        throw std::runtime_error("Failed to get existing .tmc details from DynamoDB: failed request");
    }
    const auto& items = page.value().items;
    if (items.empty()) {
        logger->error("GetItem {} from {} failed: item not found", id, table);
        throw std::runtime_error("Failed to get existing .tmc details from DynamoDB: not found");
    }
    for (const auto& item : items) {
        const auto uuid = item.find("uuid");
        if (uuid != item.end() && uuid->second && uuid->second->type() == AttributeValue::Type::S &&
            uuid->second->as_string() == metadata->uuid)
            return item;
    }
    return items.front();
}

void Engine::gen_and_save_encryption_key(const std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::gen_and_save_encryption_key()");
    std::string id;
    std::string folder;
    {
        std::lock_guard lock(state_mutex);
        id = job.collection_id;
        folder = prep_dir;
    }
    if (metadata->basename != id) throw std::runtime_error("Collection ID mismatch: job vs new");
    if (!generate_key_and_iv(metadata->encryption_key, metadata->encryption_iv))
        throw std::runtime_error("Error generating key");

    if (!authenticator) {
        // As with a collection item that exists already, a key file left by an earlier
        // start of this job keeps its key, so files it enciphered stay readable. Only a
        // private key file of this user whose text is broken is replaced; whatever else
        // is at its name fails the job and is left as it is.
        std::optional<LocalCollectionKey> stored;
        try {
            stored = load_local_key(folder, id);
        } catch (const BrokenKeyFile& e) {
            logger->warn("Replacing unreadable key file: {}", e.what());
        }
        if (stored) {
            metadata->uuid = stored->uuid;
            metadata->encryption_key = stored->key;
            metadata->encryption_iv = stored->iv;
            logger->info("Local resources only: the key of {} is taken from its key file in {}", id, folder);
        } else {
            save_local_key(folder, *metadata);
            logger->info("Local resources only: the key of {} is kept in its key file in {}", id, folder);
        }
    } else {
        const std::string table = collections_table();
        const auto outcome = put_collection_details(metadata);
        if (outcome) {
            logger->info("Saved .tmc details to DynamoDB");
        } else if (outcome.error().code == cloud::kConditionalCheckFailed) {
            logger->info("Collection {} already exists in DynamoDB {}", id, table);
            const AttributeMap item = existing_collection_item(metadata);
            take_key_material(item, id, *metadata);
            // The uuid file must name the item that holds the key, or the resume and the
            // finalize update would address an item that does not exist.
            const auto uuid = item.find("uuid");
            if (uuid != item.end() && uuid->second && uuid->second->type() == AttributeValue::Type::S &&
                is_canonical_uuid(uuid->second->as_string()))
                metadata->uuid = uuid->second->as_string();
            logger->trace("encryption key and IV existed in DynamoDB for {} already", id);
        } else {
            logger->error("Failed to put {} in {}: {}", id, table, outcome.error().describe());
            throw std::runtime_error("Failed to save .tmc details to DynamoDB");
        }
    }

    const std::string details = tmc_path(folder, id);
    if (!write_collection_details(folder, metadata, logger, true))
        throw std::runtime_error(fmt::format("Failed to write {}", details));

    const std::string path = uuid_path(folder, id);
    if (const auto result = write_text_atomically(path, metadata->uuid); !result.ok())
        throw std::runtime_error(fmt::format("Failed to save the uuid file {}: {}", path, result.message()));
    save_simple_checkpoint(folder, metadata, static_cast<std::int8_t>(CheckpointKind::PrepTmc), logger);
    logger->debug("Engine::gen_and_save_encryption_key() complete");
}

bool Engine::load_existing_encryption_key(const std::shared_ptr<TMCMetadata>& metadata) {
    logger->debug("Engine::load_existing_encryption_key()");
    std::string id;
    std::string folder;
    {
        std::lock_guard lock(state_mutex);
        id = job.collection_id;
        folder = prep_dir;
    }
    const std::string path = uuid_path(folder, id);
    if (!std::filesystem::exists(path)) {
        logger->info("UUID file does not exist: {}", path);
        return false;
    }
    // A named pipe or device in its place fails the job (NotARegularFile) instead of holding it.
    const auto text = read_regular_file(path, kUuidFileReadBytes);
    if (!text) {
        logger->error("Failed to open uuid file for reading: {}", path);
        throw std::runtime_error("Failed to load uuid from disk");
    }
    const std::string uuid(text->begin(), std::find(text->begin(), text->end(), '\n'));
    // The uuid becomes part of a cloud key; anything else in the file is a broken or foreign file.
    if (!is_canonical_uuid(uuid)) throw std::runtime_error(fmt::format("uuid file {} does not hold a UUID", path));
    metadata->uuid = uuid;

    if (!authenticator) {
        // Without the cloud only the key file can open the checkpoint. A job keyed under a
        // cloud login has none: its files are left as they are and the job is refused.
        const auto stored = load_local_key(folder, id);
        if (!stored || stored->uuid != uuid) {
            const std::string key_file = local_key_path(folder, id);
            const std::string cause =
                stored ? fmt::format("the key file {} belongs to another run", key_file)
                       : fmt::format("there is no key file {}; a job started under a cloud login keeps its key in "
                                     "the cloud",
                                     key_file);
            throw std::runtime_error(fmt::format(
                "The prep folder {} holds an unfinished job of collection {} whose key is not available without a "
                "login: {}. Log in to resume it, or tick Force Clean to process it anew.",
                folder, id, cause));
        }
        metadata->encryption_key = stored->key;
        metadata->encryption_iv = stored->iv;
        logger->debug("Engine::load_existing_encryption_key() complete");
        return true;
    }

    const std::string table = collections_table();
    logger->debug("Querying for {} in {}", uuid, table);
    const auto client = collections_client();
    if (!client) {
        logger->error("GetItem {} from {} failed: {}", uuid, table, "Not logged in!");
        throw std::runtime_error("Failed to get existing .tmc details from DynamoDB: failed request");
    }
    cloud::GetItemRequest request;
    request.table = table;
    request.key["uuid"] = string_value(uuid);
    request.key["collection_id"] = string_value(id);
    request.consistent_read = true;
    const auto outcome = client->get_item(request);
    if (!outcome) {
        logger->error("GetItem {} from {} failed: {}", uuid, table, outcome.error().describe());
        throw std::runtime_error("Failed to get existing .tmc details from DynamoDB: failed request");
    }
    if (!outcome.value()) {
        logger->error("GetItem {} from {} failed: item not found", uuid, table);
        throw std::runtime_error("Failed to get existing .tmc details from DynamoDB: not found");
    }
    take_key_material(*outcome.value(), id, *metadata);
    logger->trace("Loaded existing encryption key and IV from DynamoDB for {}", id);
    logger->debug("Engine::load_existing_encryption_key() complete");
    return true;
}

}  // namespace telmora
