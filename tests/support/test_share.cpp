/*
 * Gives one test its own configuration singleton in a temporary folder. The variable is set before
 * the singleton is created and cleared after it is released; the folder, a member, goes last.
 */
#include "tests/support/test_share.h"

#include <cstdlib>

#include "common/config.h"
#include "tests/support/test_loggers.h"

namespace telmora::test {

TestShare::TestShare() {
    register_test_loggers();
    setenv("TELMORA_SHARE", dir_.path().c_str(), 1);
    config_error.clear();
    Config::release_instance();
    Config::create_instance();
}

TestShare::~TestShare() {
    Config::release_instance();
    config_error.clear();
    unsetenv("TELMORA_SHARE");
}

void TestShare::configure(const std::function<void(ConfigStruct&)>& change) { Config::update(change); }

std::filesystem::path TestShare::use_local_data_directory(const std::string& name) {
    LocalBackendConfig backend = LocalBackendConfig::make_default();
    backend.name = name;
    backend.data_directory = (dir_.path() / "data").string();
    backend.create_directories();
    backend.populate();
    // The backend is complete before it is published, and as the only entry it has index 0.
    configure([&](ConfigStruct& record) {
        record.server.local_backends = {backend};
        record.server.current_local_backend = 0;
    });
    return backend.data_path();
}

}  // namespace telmora::test
