// The dialog of refused collections names each one under its backend and says why the
// listing refused it, so a damaged collection does not pass for one of an older format.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/backends/local_backend_client.h"
#include "client/frontend/md5_hex.h"
#include "common/storage/collection_files.h"
#include "tests/explorer_app/headless_client.h"
#include "tests/support/backend_waits.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/index_damage.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/temp_dir.h"

namespace telmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDialog = "Invalid .tmc files found";

class InvalidFilesDialog : public test::HeadlessClientTest {
protected:
    // The text the dialog draws in one frame: logged to the clipboard, which the end of the
    // modal's window hands the log to.
    std::string dialog_text() {
        ImGui::SetClipboardText("");
        frame([&] {
            ImGui::LogToClipboard();
            client_->show_invalid_tmc_files();
            ImGui::LogFinish();
        });
        return ImGui::GetClipboardText();
    }

    test::TempDir dir_;
};

TEST_F(InvalidFilesDialog, NamesEachRefusedCollectionWithTheListingsReason) {
    const fs::path public_dir = dir_ / "data" / "public";
    const auto intact = test::write_finalized_collection(public_dir, 1, true);
    const auto cut = test::write_finalized_collection(public_dir, 2, true);
    test::cut_index_end(tmm_path(public_dir.string(), cut.basename, false), 88);

    LocalBackendConfig config;
    config.name = "demo";
    config.data_directory = (dir_ / "data").string();
    config.check_data_hash = false;
    auto backend = std::make_shared<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("demo"), config);
    ASSERT_EQ(test::list_collections(*backend), BaseBackendClient::kQueryDone);
    {
        std::lock_guard lock(client_->backends().mutex);
        client_->backends().clients[md5_hex(backend->name)] = backend;
    }

    // The modal opens in the first frame, sizes itself in the next and shows from the third.
    dialog_text();
    dialog_text();
    ASSERT_TRUE(popup_open(kDialog));
    const std::string text = dialog_text();
    EXPECT_NE(text.find("Local Backend demo: " + public_dir.string()), std::string::npos) << text;
    EXPECT_NE(text.find("- " + cut.basename), std::string::npos) << text;
    EXPECT_NE(text.find("hash mismatch for " + cut.basename + ".tmm. Skipping it."), std::string::npos) << text;
    EXPECT_EQ(text.find(intact.basename), std::string::npos) << text;
}

}  // namespace
}  // namespace telmora
