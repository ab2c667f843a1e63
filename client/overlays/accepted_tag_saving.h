#pragma once
// Where an accepted tag goes: the public backend's table of accepted tags (with its file
// as an object) when the user is logged in there, and the home backend of its portal.

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "client/backends/base_backend_client.h"
#include "client/backends/tag.h"

namespace telmora {

// Empty when the tag was saved, else why not. The home backend decides, except for an
// HTTP server, which stores no tags: there the public backend's copy is the saved one.
// Without a public login nothing is shared (logged at info level).
std::string save_accepted_tag(const std::shared_ptr<Tag>& tag, BaseBackendClient& home, spdlog::logger& logger);

}  // namespace telmora
