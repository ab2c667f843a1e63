#pragma once
// Listings and loads through a backend client, each waited for to its end, and a local
// collection opened for reading in one step.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "client/backends/base_backend_client.h"
#include "client/backends/local_backend_client.h"

namespace telmora::test {

// Starts a listing and returns the state it ended in (still kQueryRunning when it did not
// end within the wait limit).
std::int32_t list_collections(BaseBackendClient& client);

// Asks for a load and returns the state it ended in (still kLoading when it did not end
// within the wait limit), or -1 when the client refused to start it.
std::int32_t load_collection(BaseBackendClient& client, const std::shared_ptr<CollectionROI>& request);
std::int32_t load_collection(BaseBackendClient& client, const std::string& id);

// A local backend client named `name` over `data_directory`, without hash checks, that has
// listed the folder and loaded collection `id`. Throws std::runtime_error naming the folder
// or the collection, with the client's reason, when it could not.
std::shared_ptr<LocalBackendClient> open_local_collection(const std::filesystem::path& data_directory,
                                                          const std::string& id, const std::string& name = "Local");

}  // namespace telmora::test
