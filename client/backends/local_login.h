#pragma once
// The details step of the add-backend wizard for a local data directory: name,
// directory (typed or picked), hash checks, Next and Cancel. Drawn inside the
// wizard's modal popup once per frame.

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "common/gui/directory_picker.h"
#include "common/login.h"

namespace telmora {

// Why `name` cannot name a new local backend, or an empty text. Names are unique
// across local and HTTP backends without regard to case.
std::string validate_local_backend_name(const std::string& name);

class LocalLogin final : public BaseLogin {
public:
    // Form values shared by every LocalLogin of the run; they survive the dialog.
    struct Values {
        char name[256] = "";
        char directory[1024] = "";
        char error[128] = "";
        bool check_data_hashes = true;  // kept by Next and Cancel
    };
    static Values& values();

    LocalLogin();
    ~LocalLogin() override;

    void draw() override;

    // What the two buttons do, apart from closing the popup.
    void press_next();
    void press_cancel();

    // After a successful Next: the new backend as one server.local_backends element.
    YAML::Node config_node;

    // The folder picker that Browse opens; a choice lands in the directory input.
    gui::DirectoryPicker& picker() { return picker_; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    gui::DirectoryPicker picker_;
};

}  // namespace telmora
