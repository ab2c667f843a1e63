// The overlay plug-in loader over real libraries in temporary folders: which files it
// loads, why it refuses the others, and which libraries stay loaded.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/overlays/plugin_factories.h"
#include "tests/support/temp_dir.h"
#include "tests/support/harness_run.h"

namespace fs = std::filesystem;
using telmora::PluginFactories;

namespace {

// Folder that holds the prebuilt test plug-ins, fixed at compile time by the build. Tests copy
// from it and never change files in it.
const fs::path kPlugins = TELMORA_TEST_PLUGINS_DIR;

// Builds a path without checking that it exists: built("marker") ends in
// libtelmora_plugin_explorer_overlay_marker_rel.so. A missing plug-in shows up later, when place()
// fails to copy it.
fs::path built(const std::string& name) {
    return kPlugins / ("libtelmora_plugin_explorer_overlay_" + name + "_rel.so");
}

// Copies a built plug-in into `folder` under `file_name`, owner-writable only.
fs::path place(const fs::path& folder, const std::string& built_name, const std::string& file_name) {
    const fs::path target = folder / file_name;
    // Each call makes a separate file, so two copies of one plug-in count as two libraries for the
    // dynamic loader, and still_loaded() can ask about one of them alone.
    fs::copy_file(built(built_name), target, fs::copy_options::overwrite_existing);
    // Replaces the mode with 0744 whatever the built file had. Tests that add a write bit rely on
    // this known start, so that the added bit is the sole reason for a refusal.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return target;
}

// The argument carries everything after the prefix, ending and extension included, so that tests
// can also form names that break the rules, such as plugin_name("plain_rel") with no extension.
std::string plugin_name(const std::string& middle) { return "libtelmora_plugin_explorer_overlay_" + middle; }

// Flattens a report so that it can be compared as a whole, whatever the order of its entries.
// Loaded entries become the word "loaded"; a name that occurs twice would keep its last result.
std::map<std::string, std::string> reasons(const PluginFactories::ScanReport& report) {
    std::map<std::string, std::string> by_name;
    for (const auto& entry : report.entries) by_name[entry.name] = entry.loaded ? "loaded" : entry.reason;
    return by_name;
}

// Asks the dynamic loader about a library without bringing it in: with RTLD_NOLOAD, dlopen returns
// a handle only if the library is already resident. That handle adds a reference, so it must be
// closed again or the query itself would keep the library loaded. A path that does not exist also
// gives false.
bool still_loaded(const fs::path& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

using telmora::test::ToolRun;

// Both strings go into the command line as they are; only the tool path is quoted here, so callers
// must quote paths inside arguments. The environment text stands before the tool as an assignment,
// as in TELMORA_SHARE=rel/dir '.../plugin_scan'.
ToolRun run_plugin_scan(const std::string& environment, const std::string& arguments) {
    const fs::path tool = fs::path(TELMORA_TEST_TOOLS_DIR) / "plugin_scan";
    return telmora::test::run_command(fmt::format("{} '{}' {}", environment, tool.string(), arguments));
}

class PluginLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the marker plug-in is probed, as a sign that the whole set was built. A skip in
        // SetUp also keeps the test body from running.
        if (!fs::exists(built("marker"))) GTEST_SKIP() << "test plug-ins are not built in " << kPlugins;
        // Mode 0755 removes group and world write from the folder, which would otherwise be
        // refused as a whole before its files were judged.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    }

    telmora::test::TempDir dir_;
};

// Puts fourteen entries in one folder, one acceptable and the others each breaking a single rule.
// Most are copies of the working marker plug-in, so their name, type or mode must be what gets
// them refused, not their content.
TEST_F(PluginLoaderTest, EveryEntryIsLoadedOrRefusedForItsReason) {
    const fs::path d = dir_.path();
    place(d, "marker", plugin_name("marker_rel.so"));
    place(d, "marker", plugin_name("marker_dbg.so"));
    place(d, "marker", plugin_name(".so"));  // the bare prefix as stem
    place(d, "marker", "libother_marker_rel.so");
    place(d, "marker", plugin_name("text_rel.txt"));
    place(d, "marker", plugin_name("plain_rel"));
    fs::permissions(place(d, "marker", plugin_name("groupw_rel.so")), fs::perms::group_write, fs::perm_options::add);
    fs::permissions(place(d, "marker", plugin_name("worldw_rel.so")), fs::perms::others_write, fs::perm_options::add);
    // The link points to a good library, so the refusal has to come from the link itself.
    fs::create_symlink(built("marker"), d / plugin_name("link_rel.so"));
    fs::create_directory(d / plugin_name("folder_rel.so"));
    place(d, "no_export", plugin_name("no_export_rel.so"));
    place(d, "null", plugin_name("null_rel.so"));
    place(d, "throwing", plugin_name("throwing_rel.so"));
    {
        // The name and the mode raise no objection here, so the scan gets as far as opening the
        // file. Closing it before the scan makes sure the text is on disk.
        std::FILE* junk = std::fopen((d / plugin_name("junk_rel.so")).c_str(), "w");
        ASSERT_NE(junk, nullptr);
        std::fputs("not a library", junk);
        std::fclose(junk);
    }

    PluginFactories factories;
    const auto report = factories.scan_overlay_plugin_dir(d);
    EXPECT_EQ(report.refusal, "");
    const std::map<std::string, std::string> expected = {
        {plugin_name("marker_rel.so"), "loaded"},
        {plugin_name("marker_dbg.so"), "wrong suffix"},
        {plugin_name(".so"), "wrong suffix"},
        {"libother_marker_rel.so", "wrong prefix"},
        {plugin_name("text_rel.txt"), "not a .so file"},
        {plugin_name("plain_rel"), "not a .so file"},
        {plugin_name("groupw_rel.so"), "group or world writable"},
        {plugin_name("worldw_rel.so"), "group or world writable"},
        {plugin_name("link_rel.so"), "symlink"},
        {plugin_name("folder_rel.so"), "not a regular file"},
        {plugin_name("no_export_rel.so"), "no createOverlayPlugin export"},
        {plugin_name("null_rel.so"), "factory returned null"},
        {plugin_name("throwing_rel.so"), "factory failed: marker resources missing"},
    };
    auto found = reasons(report);
    // The rest of this reason is the system's own error text, which varies, so only its start is
    // checked. If the entry were missing, the lookup would give an empty string and the next check
    // would fail. Erasing it leaves thirteen entries for the exact comparison, which also catches
    // unexpected ones.
    const std::string junk_reason = found[plugin_name("junk_rel.so")];
    EXPECT_EQ(junk_reason.rfind("cannot load: ", 0), 0u) << junk_reason;
    found.erase(plugin_name("junk_rel.so"));
    EXPECT_EQ(found, expected);

    // Must stop the test on failure, because front() on an empty container is undefined.
    ASSERT_EQ(factories.factories().size(), 1u);
    // Declared after factories and therefore destroyed before it. Keep that order: the object's
    // code, its destructor included, lives in the plug-in library.
    std::unique_ptr<telmora_plugins::OverlayIface> overlay(factories.factories().front()());
    ASSERT_NE(overlay, nullptr);
    EXPECT_STREQ(overlay->id(), "com.telmora.test_marker");
    EXPECT_FALSE(overlay->is_tool());

    // Failed factories keep their libraries; a library without the export goes at once.
    EXPECT_TRUE(still_loaded(d / plugin_name("marker_rel.so")));
    EXPECT_TRUE(still_loaded(d / plugin_name("null_rel.so")));
    EXPECT_TRUE(still_loaded(d / plugin_name("throwing_rel.so")));
    EXPECT_FALSE(still_loaded(d / plugin_name("no_export_rel.so")));
}

// Uses the single-file load instead of a folder scan, with plug-ins whose export has the right
// name but is no function, or whose factory returns some other object. The marker row shows that
// the same path accepts a real overlay.
TEST_F(PluginLoaderTest, ExportsAndObjectsThatAreNotOverlaysAreRefused) {
    struct Case {
        const char* plugin;
        // An empty reason means the load must succeed; the loop derives the expected has_value()
        // from it.
        const char* reason;
    };
    const Case cases[] = {
        {"data_symbol", "createOverlayPlugin is not a function"},
        {"foreign_object", "factory returned something that is not an overlay"},
        {"plain_data", "factory returned something that is not an overlay"},
        {"marker", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        const fs::path file = place(dir_.path(), c.plugin, plugin_name(std::string(c.plugin) + "_rel.so"));
        // A new object for each row, so no row can see what an earlier one loaded.
        PluginFactories factories;
        std::string reason;
        const auto factory = factories.load_overlay_plugin(file, reason);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(factory.has_value(), std::string(c.reason).empty());
        EXPECT_EQ(factories.factories().size(), 0u) << "a single load keeps nothing by itself";
    }
}

TEST_F(PluginLoaderTest, FolderThatCannotBeResolvedIsRefusedWithItsReason) {
    const fs::path loop = dir_.path() / "loop";
    // The link names itself as its target, so resolving it can never end and the system reports
    // too many levels of links.
    fs::create_directory_symlink(loop, loop);
    PluginFactories factories;
    const auto report = factories.scan_overlay_plugin_dir(loop);
    EXPECT_EQ(report.refusal, "folder cannot be resolved: Too many levels of symbolic links");
    EXPECT_TRUE(report.entries.empty());

    const ToolRun scan = run_plugin_scan("", fmt::format("--dir '{}'", loop.string()));
    // A refused folder is a normal result for the tool: it exits with 0, and the refusal is found
    // only in its output.
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.output, "refused: folder cannot be resolved: Too many levels of symbolic links\n"
                           "loaded=0 refused=0\n");
}

TEST_F(PluginLoaderTest, FileOfAnotherUserIsRefused) {
    const fs::path file = place(dir_.path(), "marker", plugin_name("foreign_rel.so"));
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // The test runs as root here, so user and root are the same id and any other owner must be
    // refused. The file stays readable and its name is valid, which leaves ownership as the only
    // objection.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    PluginFactories factories;
    EXPECT_EQ(reasons(factories.scan_overlay_plugin_dir(dir_.path()))[file.filename().string()],
              "not owned by user or root");
    EXPECT_TRUE(factories.factories().empty());
}

// Each row adds one write bit to one directory on the way from the share directory down to the
// plug-in folder. The row "plugins" opens a directory two levels above the plug-in folder, and the
// scan must still refuse everything.
TEST_F(PluginLoaderTest, FolderAndItsParentsUpToTheShareDirectoryAreChecked) {
    struct Case {
        const char* name;
        const char* weak_part;  // relative to the share directory; "" for none
        fs::perms added;
        std::string refusal;
        std::size_t factories;
    };
    const Case cases[] = {
        {"sound", "", fs::perms::none, "", 1},
        {"writable folder", "plugins/explorer/overlay", fs::perms::group_write, "folder group or world writable", 0},
        {"writable parent", "plugins", fs::perms::others_write, "folder group or world writable", 0},
        {"writable share", ".", fs::perms::group_write, "folder group or world writable", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telmora::test::TempDir share;
        fs::permissions(share.path(), fs::perms::owner_all);
        const fs::path folder = PluginFactories::plugin_folder(share.path());
        fs::create_directories(folder);
        // create_directories follows the umask, which may leave group write on. Resetting every
        // level below the share directory to 0700 lets the first row pass and leaves the added bit
        // as the only weak spot. The walk ends only because the folder lies beneath share.path().
        for (fs::path p = folder; p != share.path(); p = p.parent_path()) fs::permissions(p, fs::perms::owner_all);
        place(folder, "marker", plugin_name("marker_rel.so"));
        if (c.added != fs::perms::none) fs::permissions(share.path() / c.weak_part, c.added, fs::perm_options::add);

        PluginFactories factories;
        // A trailing separator names the same share directory.
        const auto report = factories.scan_share_directory(share.path().string() + "/");
        EXPECT_EQ(report.refusal, c.refusal);
        EXPECT_EQ(factories.factories().size(), c.factories);
    }
}

// The real folder holds a plug-in that would load, so following the link would produce a factory
// and fail the last check.
TEST_F(PluginLoaderTest, FolderThatIsASymlinkIsRefused) {
    telmora::test::TempDir share;
    const fs::path real = share.path() / "elsewhere";
    fs::create_directories(real);
    fs::create_directories(share.path() / "plugins" / "explorer");
    fs::create_directory_symlink(real, PluginFactories::plugin_folder(share.path()));
    place(real, "marker", plugin_name("marker_rel.so"));
    PluginFactories factories;
    EXPECT_EQ(factories.scan_share_directory(share.path()).refusal, "folder symlink");
    EXPECT_TRUE(factories.factories().empty());
}

TEST_F(PluginLoaderTest, RelativeShareOrMissingFolderLoadsNothing) {
    PluginFactories factories;
    EXPECT_EQ(factories.scan_share_directory("rel/dir").refusal, "share path not absolute");
    // A folder that does not exist is not a refusal: the report has neither reason nor entries,
    // unlike the relative path above.
    const auto missing = factories.scan_share_directory(dir_.path());
    EXPECT_EQ(missing.refusal, "");
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_TRUE(factories.factories().empty());
}

TEST_F(PluginLoaderTest, SecondLoadLoadsNothing) {
    const fs::path folder = PluginFactories::plugin_folder(dir_.path());
    fs::create_directories(folder);
    place(folder, "marker", plugin_name("first_rel.so"));
    PluginFactories factories;
    factories.load_overlay_plugins(dir_.path());
    EXPECT_TRUE(factories.loaded());
    EXPECT_EQ(factories.factories().size(), 1u);

    // This plug-in would load on a first call. It arrives after loaded() has become true, so the
    // second call must neither add a factory nor open the library, and both are checked.
    place(folder, "marker", plugin_name("second_rel.so"));
    factories.load_overlay_plugins(dir_.path());
    EXPECT_EQ(factories.factories().size(), 1u);
    EXPECT_FALSE(still_loaded(folder / plugin_name("second_rel.so")));
}

TEST_F(PluginLoaderTest, ScanToolReportsEachEntryAndTheTotals) {
    const fs::path d = dir_.path();
    place(d, "marker", plugin_name("marker_rel.so"));
    fs::create_symlink(built("marker"), d / plugin_name("link_rel.so"));
    fs::permissions(place(d, "marker", plugin_name("shared_rel.so")), fs::perms::group_write, fs::perm_options::add);
    place(d, "marker", plugin_name("marker_dbg.so"));
    place(d, "no_export", plugin_name("no_export_rel.so"));

    const ToolRun scan = run_plugin_scan("", fmt::format("--dir '{}'", d.string()));
    EXPECT_EQ(scan.status, 0);
    // Lines come sorted by file name, not in the order the files were placed: link, marker_dbg,
    // marker_rel, no_export, shared. The totals cover the five entries, one loaded and four
    // refused.
    EXPECT_EQ(scan.output, fmt::format("refused {}: symlink\n"
                                       "refused {}: wrong suffix\n"
                                       "loaded {}\n"
                                       "refused {}: no createOverlayPlugin export\n"
                                       "refused {}: group or world writable\n"
                                       "loaded=1 refused=4\n",
                                       plugin_name("link_rel.so"), plugin_name("marker_dbg.so"),
                                       plugin_name("marker_rel.so"), plugin_name("no_export_rel.so"),
                                       plugin_name("shared_rel.so")));

    // Without --dir the tool takes the share directory from the environment. The relative path is
    // refused before any entry is looked at, so both totals are zero.
    const ToolRun relative = run_plugin_scan("TELMORA_SHARE=rel/dir", "");
    EXPECT_EQ(relative.output, "refused: share path not absolute\nloaded=0 refused=0\n");
}

}  // namespace
