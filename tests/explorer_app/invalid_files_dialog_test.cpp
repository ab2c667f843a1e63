// The dialog of refused collections names each one under its backend and says why the
// listing refused it: a damaged collection is said to be damaged, with its reason, and
// does not pass for one of another version.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

constexpr const char* kVersionSentence = "are not compatible with the current version";
constexpr const char* kDamagedSentence = "The following collections are damaged";

// How a refused collection was spoilt, and what the dialog must say of it.
struct RefusalCase {
    const char* name;
    std::function<void(const fs::path& public_dir, const std::string& basename)> spoil;
    bool damaged;
    const char* reason;  // the start of the listing's reason ("{b}" stands for the basename)
};

TEST_F(InvalidFilesDialog, SaysDamagedWithTheReasonApartFromVersionRefusals) {
    const std::vector<RefusalCase> cases = {
        {"cut tile index",
         [](const fs::path& dir, const std::string& b) { test::cut_index_end(tmm_path(dir.string(), b, false), 88); },
         true, "hash mismatch for {b}.tmm. Skipping it."},
        {"tile index cut inside a record, with its digest recorded",
         [](const fs::path& dir, const std::string& b) {
             test::cut_index_end(tmm_path(dir.string(), b, false), 40);
             test::reseal_index_digests(dir, b);
         },
         true, "Invalid tile index for {b}. Skipping it."},
        {"collection record this version cannot read",
         [](const fs::path& dir, const std::string& b) {
             std::ofstream(tmc_path(dir.string(), b), std::ios::binary | std::ios::trunc) << "not a record";
         },
         false, "Failed to load collection {b}. Skipping it"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path public_dir = dir / "data" / "public";
        const auto intact = test::write_finalized_collection(public_dir, 1, true);
        const auto spoilt = test::write_finalized_collection(public_dir, 2, true);
        c.spoil(public_dir, spoilt.basename);

        LocalBackendConfig config;
        config.name = "demo";
        config.data_directory = (dir / "data").string();
        config.check_data_hash = false;
        auto backend =
            std::make_shared<LocalBackendClient>(std::make_shared<test::MockAuthenticator>("demo"), config);
        ASSERT_EQ(test::list_collections(*backend), BaseBackendClient::kQueryDone);
        {
            std::lock_guard lock(client_->backends().mutex);
            client_->backends().clients.clear();
            client_->backends().clients[md5_hex(backend->name)] = backend;
        }

        // The modal opens in the first frame, sizes itself in the next and shows from the third.
        dialog_text();
        dialog_text();
        ASSERT_TRUE(popup_open(kDialog));
        const std::string text = dialog_text();
        std::string reason = c.reason;
        reason.replace(reason.find("{b}"), 3, spoilt.basename);
        EXPECT_NE(text.find("Local Backend demo: " + public_dir.string()), std::string::npos) << text;
        EXPECT_EQ(text.find(intact.basename), std::string::npos) << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
        if (c.damaged) {
            EXPECT_NE(text.find(kDamagedSentence), std::string::npos) << text;
            EXPECT_NE(text.find("- " + spoilt.basename + ": damaged. " + reason), std::string::npos) << text;
            EXPECT_EQ(text.find(kVersionSentence), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(kVersionSentence), std::string::npos) << text;
            EXPECT_NE(text.find("- " + spoilt.basename), std::string::npos) << text;
            EXPECT_EQ(text.find(kDamagedSentence), std::string::npos) << text;
            EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
        }
        // OK forgets them, reasons too, until the next listing.
        const auto draw = [&] { client_->show_invalid_tmc_files(); };
        ASSERT_TRUE(click(draw, kDialog, "OK"));
        EXPECT_TRUE(backend->get_invalid_files().empty());
        EXPECT_TRUE(backend->get_refusals().empty());
        frame(draw);
        EXPECT_FALSE(popup_open(kDialog));
        {
            std::lock_guard lock(client_->backends().mutex);
            client_->backends().clients.clear();
        }
        backend->request_stop();
    }
}

}  // namespace
}  // namespace telmora
