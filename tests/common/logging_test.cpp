/*
 * Exercises the logger registry against spdlog's real process-wide state. The fixture rebuilds
 * that state before each test: it drops the named loggers, empties the shared name list, adds the
 * engine names and creates one logger per name, in that order. The tests then look at both halves,
 * the name list through a snapshot and the loggers through spdlog::get, because the functions
 * under test need the two to agree. A separate parameterised suite covers the mapping from
 * configuration number to level and needs no loggers.
 */
#include "common/logging.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace telmora {
namespace {

// Drops every named logger but keeps the library's default logger.
void drop_named_loggers() {
    // Names are collected first and dropped afterwards. spdlog::apply_all holds the registry's
    // mutex while it runs the callback, and spdlog::drop takes the same mutex, so dropping inside
    // the callback would deadlock.
    std::vector<std::string> names;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        // An empty name is how the default logger is recognised and spared.
        if (!l->name().empty()) names.push_back(l->name());
    });
    for (const auto& name : names) spdlog::drop(name);
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry must be emptied before create_console_loggers runs, since that call throws
        // when a name is still registered.
        drop_named_loggers();
        {
            // Child loggers add their names to this list too, so leftovers from a previous test
            // would spoil the counts and indexes. The inner braces release the mutex before the
            // calls below, which could otherwise block on it.
            auto& list = logger_names();
            std::lock_guard lock(list.mutex);
            list.names.clear();
        }
        add_engine_logger_names();
        create_console_loggers();
    }
    void TearDown() override { drop_named_loggers(); }

    static size_t count_name(const std::string& name) {
        auto names = logger_names_snapshot();
        return std::count(names.begin(), names.end(), name);
    }
};

TEST_F(LoggingTest, EngineListHoldsSharedThenEngineNames) {
    const auto names = logger_names_snapshot();
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), "AnonAwsAuth");
    // Indexes 4 and 5 pin the border between the groups: five shared names at 0 to 4, then fifteen
    // engine names at 5 to 19.
    EXPECT_EQ(names[4], "PluginFactories");
    EXPECT_EQ(names[5], "Engine");
    EXPECT_EQ(names[14], "main");
    EXPECT_EQ(names.back(), "Stage3Writer");
    for (const auto& name : names) {
        auto logger = spdlog::get(name);
        ASSERT_NE(logger, nullptr) << name;
        EXPECT_EQ(logger->level(), spdlog::level::trace);
        // Console first, then the upload distributor that every logger shares from creation.
        ASSERT_EQ(logger->sinks().size(), 2u);
        EXPECT_EQ(logger->sinks()[1], upload_distributor());
    }
}

TEST_F(LoggingTest, ViewerListHoldsSharedThenViewerNames) {
    // SetUp has already registered the engine set. The shared names occur in both sets, so without
    // this second reset creating the viewer loggers would collide.
    drop_named_loggers();
    {
        auto& list = logger_names();
        std::lock_guard lock(list.mutex);
        list.names.clear();
    }
    add_viewer_logger_names();
    create_console_loggers();
    const auto names = logger_names_snapshot();
    ASSERT_EQ(names.size(), 46u);
    struct Expected {
        size_t index;
        const char* name;
    };
    for (const auto& e : {Expected{0, "AnonAwsAuth"}, Expected{4, "PluginFactories"}, Expected{5, "AwsBackend"},
                          Expected{12, "Mock"}, Expected{13, "Local"}, Expected{14, "Http"},
                          Expected{24, "IQPlane"}, Expected{26, "main"}, Expected{45, "FileSink"}}) {
        EXPECT_EQ(names[e.index], e.name) << e.index;
    }
    // Every name is registered once, so the backends' child loggers find their parents.
    for (const auto& name : names) {
        EXPECT_EQ(count_name(name), 1u) << name;
        ASSERT_NE(spdlog::get(name), nullptr) << name;
    }
    EXPECT_EQ(get_child_logger("Local", "Data")->name(), "Local_Data");
}

TEST_F(LoggingTest, CreatingTwiceCollides) {
    // SetUp made the first call, so this second one meets names that are already registered.
    EXPECT_THROW(create_console_loggers(), spdlog::spdlog_ex);
}

TEST_F(LoggingTest, ChildLoggerIsNamedAfterParentAndCreatedOnce) {
    auto first = get_child_logger("AnonAwsAuth", "Telmora Public");
    auto second = get_child_logger("AnonAwsAuth", "Telmora Public");
    EXPECT_EQ(first->name(), "AnonAwsAuth_Telmora Public");
    // Compares the pointers, so an equal but separate logger would fail here.
    EXPECT_EQ(first, second);
    EXPECT_EQ(count_name("AnonAwsAuth_Telmora Public"), 1u);
    // The child shares its parent's console sink.
    EXPECT_EQ(first->sinks()[0], spdlog::get("AnonAwsAuth")->sinks()[0]);
}

TEST_F(LoggingTest, EmptyChildIsTheParent) {
    // The unchanged size shows that an empty child adds no entry such as "AnonAwsAuth_" to the
    // list.
    const auto before = logger_names_snapshot().size();
    EXPECT_EQ(get_child_logger("AnonAwsAuth", ""), spdlog::get("AnonAwsAuth"));
    EXPECT_EQ(logger_names_snapshot().size(), before);
}

TEST_F(LoggingTest, UnknownParentIsAnError) {
    // The empty child returns the parent itself and "x" needs a new logger; both routes have to
    // reject an unknown parent with the same message.
    for (const std::string child : {"", "x"}) {
        try {
            get_child_logger("NoSuchParent", child);
            FAIL() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Parent logger NoSuchParent not found");
        }
    }
}

TEST_F(LoggingTest, ConsoleLevelReachesParentsAndChildren) {
    // The child exists before the level changes. It still follows, because the level is set on the
    // console sink it shares with its parent.
    auto child = get_child_logger("Engine", "job");
    set_sink_level(0, spdlog::level::err);
    EXPECT_EQ(spdlog::get("Engine")->sinks()[0]->level(), spdlog::level::err);
    EXPECT_EQ(child->sinks()[0]->level(), spdlog::level::err);
    // Kind 1 reaches the upload distributor only, never the console.
    EXPECT_NO_THROW(set_sink_level(1, spdlog::level::off));
    EXPECT_EQ(upload_distributor()->level(), spdlog::level::off);
    // An unknown kind is ignored without an error, and the console keeps the err level set above.
    EXPECT_NO_THROW(set_sink_level(7, spdlog::level::off));
    EXPECT_EQ(child->sinks()[0]->level(), spdlog::level::err);
    // The distributor is shared between loggers, so its level is raised again to keep "off" from
    // carrying over into later tests.
    set_sink_level(1, spdlog::level::trace);
}

TEST_F(LoggingTest, MissingRegisteredLoggerIsReported) {
    // Removes the logger from spdlog but leaves its name in the list, which is the mismatch
    // set_sink_level reports.
    spdlog::drop("Stage2");
    try {
        set_sink_level(0, spdlog::level::info);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Logger Stage2 not found");
    }
}

TEST_F(LoggingTest, DefaultLoggerIsNotTouched) {
    auto default_logger = spdlog::default_logger();
    const auto level = default_logger->sinks()[0]->level();
    set_sink_level(0, spdlog::level::critical);
    EXPECT_EQ(default_logger->sinks()[0]->level(), level);
    EXPECT_NE(default_logger->sinks()[0], spdlog::get("main")->sinks()[0]);
}

struct LevelCase {
    int loglevel;
    spdlog::level::level_enum expected;
};

class LevelFromConfigTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelFromConfigTest, MapsConfigurationValue) {
    EXPECT_EQ(level_from_config(GetParam().loglevel), GetParam().expected);
}

// The scale is not monotonic: 0 to 4 grow more verbose from err to trace, while 5 jumps back to
// critical, the quietest of the six.
INSTANTIATE_TEST_SUITE_P(Levels, LevelFromConfigTest,
                         ::testing::Values(LevelCase{0, spdlog::level::err}, LevelCase{1, spdlog::level::warn},
                                           LevelCase{2, spdlog::level::info}, LevelCase{3, spdlog::level::debug},
                                           LevelCase{4, spdlog::level::trace},
                                           LevelCase{5, spdlog::level::critical}),
                         [](const auto& info) { return "loglevel" + std::to_string(info.param.loglevel); });

}  // namespace
}  // namespace telmora
