/*
 * Keeps the process-wide configuration as a published record, loads it from a YAML file and writes
 * edits back. Readers take a shared_ptr snapshot with config_struct, while writers change a copy
 * and publish that, so a snapshot stays as it was. create_instance has to run before the record is
 * read; its load checks the file against the schema, corrects values, publishes and writes back.
 * update takes write_mutex and the file lock, picks a base with fresh_base, publishes the edit and
 * then calls write_record. After a failed load, file_protected keeps the user's file untouched
 * while edits still apply in memory.
 */
#include "common/config.h"

#include <algorithm>
#include <fstream>
#include <span>
#include <vector>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/config_edits.h"
#include "common/config_file_lock.h"
#include "common/config_schema.h"
#include "common/embedded_fonts.h"
#include "common/path_checks.h"
#include "common/platform.h"
#include "common/regular_file.h"
#include "common/storage/atomic_file.h"

namespace telmora {

namespace fs = std::filesystem;

// load appends its findings here and does not clear earlier ones, so it compares lengths to tell
// whether the current load found something.
std::string config_error;

namespace {

const char* const kConfigFileName = "telmora_config.yml";
// Far more than any configuration holds; a larger file is not read as one.
constexpr std::size_t kMaxConfigFileBytes = 16 << 20;

// Shared by the static functions of Config. Where both mutexes are needed, write_mutex is taken
// first and mutex inside it; the opposite order could deadlock. mutex is not recursive, so code
// holding it must not call publish, config_struct or the path getters.
struct ConfigState {
    std::mutex mutex;  // guards the members below
    // Null until a load publishes the defaults, and again after release_instance.
    std::shared_ptr<const ConfigStruct> record;
    std::shared_ptr<Config> singleton;
    fs::path share_path;
    // Lies in the default share directory and stays there even when the file's share_path setting
    // moves share_path elsewhere.
    fs::path config_file_path;
    // Set when a load gives up on the file, cleared by create_instance. While it is set,
    // write_record refuses to write.
    bool file_protected = false;
    // Serialises edits and writes so that two writers never interleave their files
    // and no edit is lost between copying and publishing.
    std::recursive_mutex write_mutex;
    // Guarded by write_mutex: the file's lock, taken once however deeply updates nest.
    std::optional<ConfigFileLock> file_lock;
    int file_lock_depth = 0;
    // Guarded by write_mutex: the file as this process last read or wrote it, and the record
    // it last wrote. A file that differs was changed by another program: its settings are
    // the base of the next edit, with what this process changed since carried onto them.
    std::string file_as_known;
    // Serves as the common ancestor when edits are merged with another program's changes. Null
    // means there is nothing to compare with.
    std::shared_ptr<const ConfigStruct> record_as_written;
};

ConfigState& state() {
    // Built on first use, so it does not depend on the order in which static objects of different
    // files are initialised.
    static ConfigState instance;
    return instance;
}

spdlog::logger& config_log() {
    // The reference outlives this local pointer because spdlog's registry holds its own, so it is
    // good for as long as the logger stays registered.
    auto logger = spdlog::get("Config");
    return logger ? *logger : *spdlog::default_logger();
}

// Holds the configuration file's lock for as long as the outermost scope lives; inside
// state().write_mutex only.
class FileLockScope {
public:
    explicit FileLockScope(const fs::path& config_file) {
        // Nested scopes just count. load holds one scope while write_instance and then update open
        // a second: the depth goes 1, 2, 1, 0, and the lock is taken at the first step and
        // released at the last.
        if (state().file_lock_depth++ == 0) state().file_lock.emplace(config_file);
    }
    ~FileLockScope() {
        if (--state().file_lock_depth == 0) state().file_lock.reset();
    }
    FileLockScope(const FileLockScope&) = delete;
    FileLockScope& operator=(const FileLockScope&) = delete;

    // Tells whether the lock was really obtained; creating the scope does not guarantee it.
    // file_lock has a value for as long as a scope lives.
    bool held() const { return state().file_lock->held(); }
    const std::string& error() const { return state().file_lock->error(); }
};

// A file that cannot be read gives the same empty text as an empty one, and fresh_base treats both
// as no change by another program.
std::string file_text(const fs::path& path) {
    try {
        const auto bytes = read_regular_file(path.string(), kMaxConfigFileBytes);
        if (bytes) return std::string(bytes->begin(), bytes->end());
    } catch (const std::exception&) {
        // Anything but a regular file: not a configuration another program wrote.
    }
    return {};
}

// Swaps the pointer under the lock. The previous record lives on until the last reader lets go of
// its snapshot.
void publish(std::shared_ptr<const ConfigStruct> record) {
    std::lock_guard lock(state().mutex);
    state().record = std::move(record);
}

// Replaces `target` through a temporary file of its own and a rename, so a crash or a full
// disk never leaves a truncated file. Returns an empty text on success, else which step
// failed and why.
std::string write_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    return write_file_atomically(target.string(), bytes).message();
}

// True when `path` already holds exactly `bytes` (rewriting it would change nothing).
bool holds_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::error_code error;
    // Comparing sizes first avoids reading a file that must differ. A missing file sets error and
    // counts as different, so it gets written.
    if (fs::file_size(path, error) != bytes.size() || error) return false;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> content(bytes.size());
    if (!in.read(content.data(), static_cast<std::streamsize>(content.size()))) return false;
    return std::equal(content.begin(), content.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The record an edit starts from: the published one, or, when another program changed the
// file since this process last read or wrote it, the file's settings with the edits this
// process published since its last write carried onto them. Inside state().write_mutex and
// the file's lock.
std::shared_ptr<ConfigStruct> fresh_base() {
    const std::shared_ptr<const ConfigStruct> current = Config::config_struct();
    fs::path file_path;
    {
        std::lock_guard lock(state().mutex);
        // A protected file will not be replaced, so there is no point in merging its contents.
        if (state().file_protected) return std::make_shared<ConfigStruct>(*current);
        file_path = state().config_file_path;
    }
    const std::string text = file_text(file_path);
    // The published record is the base in three cases: the file gave no text, it is byte for byte
    // what this process knows, or there is no earlier record from which to work out this process's
    // own edits.
    if (text.empty() || text == state().file_as_known || !state().record_as_written)
        return std::make_shared<ConfigStruct>(*current);
    try {
        YAML::Node root = YAML::Load(text);
        std::string problems;
        compare_schema(root, YAML::Load(kConfigSchema), "", problems);
        // A foreign file has to pass the same schema check as in load; otherwise it goes to the
        // handler below and is not merged.
        if (!problems.empty()) throw std::runtime_error(problems);
        ConfigStruct theirs = ConfigStruct::from_yaml(root);
        // run_uuid comes from this process's current record, so the value another program left in
        // the file does not take its place.
        theirs.server.run_uuid = current->server.run_uuid;
        // A three-way merge. If this process last wrote a=1, b=1, has since published a=2, and the
        // file now says a=1, b=5, the base becomes a=2, b=5.
        auto base = std::make_shared<ConfigStruct>(carry_config_edits(*state().record_as_written, *current, theirs));
        config_log().info("Config file {} was changed by another program; its settings are kept",
                          file_path.string());
        return base;
    } catch (const std::exception& e) {
        config_log().warn("Config file {} was changed by another program but cannot be read ({}); it is "
                          "replaced by this program's settings",
                          file_path.string(), e.what());
        // Returning the current record means that the write after the edit overwrites the
        // unreadable file.
        return std::make_shared<ConfigStruct>(*current);
    }
}

// Call with write_mutex and the file's lock held, since it updates file_as_known and
// record_as_written. The result is false when the file is protected, cannot be encoded or written,
// or when a font file fails.
bool write_record(const ConfigStruct& record) {
    fs::path file_path;
    fs::path share;
    {
        // The paths are copied out so that readers of the record are not blocked during disk
        // access.
        std::lock_guard lock(state().mutex);
        if (state().file_protected) {
            config_log().warn("Config file {} failed to load in this run; it is kept as written and "
                              "settings changed now are not saved",
                              state().config_file_path.string());
            return false;
        }
        file_path = state().config_file_path;
        share = state().share_path;
    }
    YAML::Emitter out;
    out << record.to_yaml();
    // The emitter records errors instead of throwing, so this check keeps a half-encoded document
    // from replacing a good file.
    if (!out.good()) {
        config_log().error("Unable to encode config file {}: {}", file_path.string(), out.GetLastError());
        return false;
    }
    std::string text = out.c_str();
    text += '\n';
    if (const std::string problem = write_atomically(file_path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); !problem.empty()) {
        config_log().error("Unable to write config file {}: {}", file_path.string(), problem);
        return false;
    }
    // Updated after a successful write alone. After a failure the older pair stays, so the next
    // edit still recognises the unsaved changes as this process's own. The text includes the added
    // newline, because the comparison in fresh_base is exact.
    state().file_as_known = std::move(text);
    state().record_as_written = std::make_shared<ConfigStruct>(record);
    return write_font_files(share);
}

// Out-of-range values of the parsed file: each is replaced in `root` and reported.
class Corrections {
public:
    // A YAML::Node is a handle to shared data, so assigning to a node looked up from root_ changes
    // the caller's tree as well. errors is kept by reference and must outlive this object.
    Corrections(YAML::Node root, std::string& errors) : root_(root), errors_(errors) {}

    void before_backends() {
        time_direction();
        audible_range();
        memory_limit();
        min_disk_space();
        current_local_backend();
    }

    void after_backends() {
        YAML::Node language = root_["language"];
        // English is the one supported language; another number is set to 0 and reported, and the
        // load goes on.
        if (const int value = language.as<int>(); value != 0) {
            language = 0;
            errors_ += fmt::format(
                "* Language {} not supported.\n  Please edit your config to use available language:\n"
                "    0 = English\n  Defaulting to 0 = English\n",
                value);
        }
        YAML::Node loglevel = root_["loglevel"];
        if (const int value = loglevel.as<int>(); value != 2) {
            loglevel = 2;
            errors_ += fmt::format(
                "* Loglevel {} not supported.\n  Please edit your config to use available loglevel:\n"
                "    2 = info\n  Defaulting to 2 = info\n",
                value);
        }
    }

private:
    void time_direction() {
        YAML::Node node = root_["client"]["portal"]["time_direction"];
        const int value = node.as<int>();
        // The eight valid values, 0 to 7, combine orientation, time order and frequency order, as
        // listed in the message.
        if (value >= 0 && value <= 7) return;
        node = 0;
        errors_ += fmt::format(
            "* client.portal.time_direction {} is not valid. Please edit your config to use available "
            "time_direction:\n"
            "    {} = Vertical, Time Ascending, Freq Ascending \n"
            "    {} = Horizontal, Time Ascending, Freq Ascending\n"
            "    {} = Vertical, Time Descending, Freq Ascending \n"
            "    {} = Horizontal, Time Descending, Freq Ascending\n"
            "    {} = Vertical, Time Ascending, Freq Descending \n"
            "    {} = Horizontal, Time Ascending, Freq Descending\n"
            "    {} = Vertical, Time Descending, Freq Descending \n"
            "    {} = Horizontal, Time Descending, Freq Descending\n"
            "  Defaulting to {}\n",
            value, 0, 1, 2, 3, 4, 5, 6, 7, 0);
    }

    void audible_range() {
        YAML::Node range = root_["client"]["portal"]["audible_range"];
        YAML::Node min_node = range["min"];
        YAML::Node max_node = range["max"];
        // Written as "!(value >= bound)" so that a value that is not a number (.nan) is out of range too.
        if (const float min = min_node.as<float>(); !(min >= 5.0f)) {
            min_node = 5;
            errors_ += fmt::format(
                "* client.portal.audible_range.min {} is not valid. Please edit your config to use a value "
                "greater than 5\n  Defaulting to 5\n",
                min);
        }
        if (const float max = max_node.as<float>(); !(max <= 20000.0f)) {
            max_node = 20000;
            errors_ += fmt::format(
                "* client.portal.audible_range.max {} is not valid. Please edit your config to use a value "
                "less than 20000\n  Defaulting to 20000\n",
                max);
        }
        // Read again so that the gap is judged on corrected values. With min 19500 and max 30000,
        // max first becomes 20000; the gap of 500 is too small, so the pair ends as 20 and 10000
        // and both problems are reported.
        const float min = min_node.as<float>();
        const float max = max_node.as<float>();
        if (!(max - min >= 1000.0f)) {
            max_node = 10000;
            min_node = 20;
            errors_ += fmt::format(
                "* client.portal.audible_range.min/max {}/{} is not valid. Please edit your config to ensure "
                "max - min > 1000\n  Defaulting to 20, 10000\n",
                min, max);
        }
    }

    void memory_limit() {
        YAML::Node engine = root_["server"]["engine"];
        YAML::Node method_node = engine["memory_limit_method"];
        YAML::Node limit_node = engine["memory_limit"];
        const int method = method_node.as<int>();
        const double limit = limit_node.as<float>();
        // Replaces the limit and reports it; limit still holds the value from the file, so the
        // message shows what the user wrote.
        const auto limit_entry = [&](const char* range, int replacement) {
            limit_node = replacement;
            errors_ += fmt::format(
                "* server.engine.memory_limit {} is not valid. Please edit your config to use {}\n"
                "  Defaulting to {}\n",
                limit, range, replacement);
        };
        switch (method) {
            case static_cast<int>(MemoryLimitMethod::PercentUsed):
                // Clamps to the nearer bound: 5 becomes 10 and 95 becomes 80. The negated
                // comparison also sends a value that is not a number to the lower bound.
                if (!(limit >= 10)) limit_entry("a value between 10 and 80", 10);
                else if (limit > 80) limit_entry("a value between 10 and 80", 80);
                break;
            case static_cast<int>(MemoryLimitMethod::PercentFree):
                if (!(limit >= 20)) limit_entry("a value between 20 and 90", 20);
                else if (limit > 90) limit_entry("a value between 20 and 90", 90);
                break;
            case static_cast<int>(MemoryLimitMethod::GbUsed):
            case static_cast<int>(MemoryLimitMethod::GbFree):
                // Limits in GB have a lower bound but no upper one.
                if (!(limit >= 1)) limit_entry("a value greater than 1", 1);
                break;
            default:
                method_node = 0;
                errors_ += fmt::format(
                    "* server.engine.memory_limit_method {} is not valid. Please edit your config to use "
                    "available memory_limit_method:\n"
                    "    {} = percent used\n    {} = percent free\n    {} = GB used\n    {} = GB free\n"
                    "  Defaulting to {}\n",
                    method, 0, 1, 2, 3, 0);
                break;
        }
    }

    void min_disk_space() {
        YAML::Node node = root_["server"]["engine"]["min_disk_space_GB"];
        if (const float value = node.as<float>(); !(value >= 1.0f)) {
            node = 1;
            errors_ += fmt::format(
                "* server.engine.min_disk_space_GB {} is not valid. Please edit your config to use a value "
                "greater than 1\n  Defaulting to 1\n",
                value);
        }
    }

    void current_local_backend() {
        YAML::Node server = root_["server"];
        YAML::Node node = server["current_local_backend"];
        // Names the backends the file holds, so the entry never offers one that is not there.
        const auto entry = [&](int value) {
            node = 0;
            std::string available;
            std::string first;
            int index = 0;
            for (const YAML::Node& backend : server["local_backends"]) {
                const YAML::Node name = backend["name"];
                // A backend whose name is missing or not a scalar is listed with an empty name,
                // since converting it would throw while the message is being built.
                const std::string text = name.IsScalar() ? name.as<std::string>() : std::string();
                if (index == 0) first = fmt::format("0 = {}", text);
                available += fmt::format("    {} = {}\n", index++, text);
            }
            if (available.empty()) {
                available = "    (the file lists none)\n";
                first = "0";
            }
            errors_ += fmt::format(
                "* server.current_local_backend {} is not valid. Please edit your config to use available "
                "local_backends:\n{}  Defaulting to {}\n",
                value, available, first);
        };
        // A negative value is corrected first and the node is read again for the upper check. With
        // two backends, -1 becomes 0 and passes that check, while 2 is reported because the last
        // index is 1.
        if (const int value = node.as<int>(); value < 0) entry(value);
        const auto count = static_cast<long long>(server["local_backends"].size());
        if (const int value = node.as<int>(); value >= count) entry(value);
    }

    YAML::Node root_;
    std::string& errors_;
};

}  // namespace

fs::path get_share_dir() { return platform::share_directory(); }

// Runs after each successful configuration write, so files that already match are skipped and cost
// no more than a read. One failure does not stop the remaining fonts; it just turns the result
// false.
bool write_font_files(const fs::path& directory) {
    bool all_written = true;
    for (const EmbeddedFont& font : embedded_fonts()) {
        const fs::path target = directory / font.file_name;
        if (holds_bytes(target, font.bytes)) continue;
        if (const std::string problem = write_atomically(target, font.bytes);
            !problem.empty()) {
            config_log().warn("Unable to write font file {}: {}", target.string(), problem);
            all_written = false;
        }
    }
    return all_written;
}

// The logger is looked up once and may be null when none is registered under that name, which is
// why the destructor and load test it.
Config::Config(Passkey) : logger(spdlog::get("Config")) {}

Config::~Config() {
    if (logger) logger->debug("Config::~Config()");
}

// Drops the previous instance, lifts the file protection and loads anew. If load throws, no
// singleton is stored, but the defaults it may have published remain readable.
void Config::create_instance() {
    release_instance();
    {
        std::lock_guard lock(state().mutex);
        state().file_protected = false;
    }
    auto instance = std::make_shared<Config>(Passkey{});
    // Runs outside the lock because load takes the same non-recursive mutex several times.
    instance->load();
    std::lock_guard lock(state().mutex);
    state().singleton = std::move(instance);
}

// After this, config_struct throws until another load publishes a record. Snapshots that callers
// already hold remain usable.
void Config::release_instance() {
    std::shared_ptr<Config> singleton;
    {
        std::lock_guard lock(state().mutex);
        state().record.reset();
        singleton = std::move(state().singleton);
    }
    // The destructor logs; run it outside the lock.
    singleton.reset();
}

// Returns a snapshot that later updates do not alter; call again to see newer settings.
std::shared_ptr<const ConfigStruct> Config::config_struct() {
    std::lock_guard lock(state().mutex);
    if (!state().record) throw std::runtime_error("Config::config_struct is null");
    return state().record;
}

// A false result means the change was not fully saved to disk; it is in effect in memory all the
// same. If change throws, nothing is published or written.
bool Config::update(const std::function<void(ConfigStruct&)>& change) {
    std::lock_guard write_lock(state().write_mutex);
    // Read, changed and written under the file's lock, so an edit another program writes
    // meanwhile is neither lost nor lost to.
    const FileLockScope file_lock(config_file_path());
    // Without the file's lock another program may be writing, so the file is left out and the edit
    // starts from the published record.
    auto edited = file_lock.held() ? fresh_base() : std::make_shared<ConfigStruct>(*config_struct());
    // Runs with write_mutex held but not mutex, so the callback may call config_struct; it sees
    // the record from before the edit.
    change(*edited);
    publish(edited);
    if (!file_lock.held()) {
        config_log().error("Unable to write config file {}: {}", config_file_path().string(), file_lock.error());
        return false;
    }
    return write_record(*edited);
}

// record_as_written stays as it was, so the change counts as an unsaved edit of this process and
// reaches the file with the next successful update.
void Config::update_without_write(const std::function<void(ConfigStruct&)>& change) {
    std::lock_guard write_lock(state().write_mutex);
    auto edited = std::make_shared<ConfigStruct>(*config_struct());
    change(*edited);
    publish(edited);
}

fs::path Config::share_path() {
    std::lock_guard lock(state().mutex);
    return state().share_path;
}

fs::path Config::config_file_path() {
    std::lock_guard lock(state().mutex);
    return state().config_file_path;
}

bool Config::file_protected() {
    std::lock_guard lock(state().mutex);
    return state().file_protected;
}

// Writes the current record by way of an update that changes nothing, so another program's
// settings are merged here too. The recursive write_mutex allows update to lock it again.
bool Config::write_instance() {
    std::lock_guard write_lock(state().write_mutex);
    {
        std::lock_guard lock(state().mutex);
        // Checked first because update would throw on a null record, whereas this reports it and
        // returns false.
        if (!state().record) {
            spdlog::critical("Config::write_instance() config_struct is null");
            return false;
        }
    }
    return update([](ConfigStruct&) {});
}

// Works on a YAML tree: parse, compare with the schema, check paths, correct values, then convert
// and publish. An early return after keep_file leaves the defaults published and the file
// untouched, so the program can run on without its settings.
void Config::load() {
    auto& log = logger ? *logger : *spdlog::default_logger();
    std::string& errors = config_error;
    const std::size_t errors_before = errors.size();
    const auto found_problems = [&] { return errors.size() > errors_before; };
    // A file that did not load stays as the user wrote it for the rest of the run.
    const auto keep_file = [&] {
        // Takes mutex, so it must not be called while that is held.
        std::lock_guard lock(state().mutex);
        state().file_protected = true;
    };

    auto defaults = std::make_shared<ConfigStruct>();
    const fs::path share(defaults->share_path);
    // Published before the file is looked at, so config_struct has a record to return however the
    // load ends.
    publish(defaults);
    {
        std::lock_guard lock(state().mutex);
        state().share_path = share;
        state().config_file_path = share / kConfigFileName;
    }
    const fs::path file_path = share / kConfigFileName;
    // The load reads, corrects and writes the file back: one update, under the file's lock.
    std::lock_guard write_lock(state().write_mutex);
    const FileLockScope file_lock(file_path);
    // Forgets what an earlier instance knew, so its record is not used as the ancestor for the
    // file read now.
    state().file_as_known.clear();
    state().record_as_written.reset();

    std::error_code status_error;
    const fs::file_status status = fs::status(file_path, status_error);
    // A missing file is the normal first start. Other failures, such as a denied permission,
    // throw, so that a file which may exist is not treated as absent and replaced by defaults.
    if (status_error && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", file_path, status_error);
    }
    if (!fs::is_regular_file(status)) {
        log.debug("Config file {} does not exist. Creating default config file.", file_path.string());
        // If the write below fails and another program creates the file later, edits made here can
        // still be told apart by comparing them with the defaults.
        state().record_as_written = defaults;
        write_instance();
        return;
    }

    log.debug("Loading config file: {}", file_path.string());
    // What this load reads is what the corrected file it writes replaces.
    state().file_as_known = file_text(file_path);
    write_font_files(share);

    YAML::Node root;
    try {
        root = YAML::LoadFile(file_path.string());
    } catch (const std::exception& e) {
        const std::string entry = fmt::format("* Unable to parse config file: {}\n", e.what());
        errors += entry;
        log.error("{}", entry);
        keep_file();
        return;
    }

    // The conversions further down throw on missing or mistyped values, so they rely on this check
    // having passed.
    compare_schema(root, YAML::Load(kConfigSchema), "", errors);
    if (found_problems()) {
        log.error("Schema comparison error: {}", errors.substr(errors_before));
        keep_file();
        return;
    }

    PathCheckContext context{errors, share, logger};
    std::string share_value = root["share_path"].as<std::string>();
    if (!validate_directory(share_value, "share_path", false, false, context)) {
        keep_file();
        return;
    }
    // The checked value goes back into the tree, so that the record and the file written later
    // agree with the path used from here on.
    root["share_path"] = share_value;
    context.share_path = share_value;
    {
        std::lock_guard lock(state().mutex);
        state().share_path = share_value;
    }
    // The fonts were written to the default share directory above; a different one needs its own
    // copies before the font paths are checked against it.
    if (context.share_path != share) write_font_files(context.share_path);

    for (const char* key : {"font", "font_bold"}) {
        std::string font = root["imgui"][key].as<std::string>();
        if (!validate_file_in_share(font, fmt::format("imgui.{}", key), true, context)) {
            keep_file();
            return;
        }
        root["imgui"][key] = font;
    }

    Corrections corrections(root, errors);
    corrections.before_backends();

    for (YAML::Node backend : root["server"]["local_backends"]) {
        std::string directory = backend["data_directory"].as<std::string>();
        const bool usable =
            validate_directory(directory, "server.local_backends.data_directory", true, true, context);
        // Unlike a bad share path or font, an unusable data directory does not end the load; it
        // switches off this backend alone.
        if (!usable) {
            log.warn("Local backend {} switched off: its data directory {} cannot be used",
                     backend["name"].as<std::string>(), directory);
        }
        backend["enable"] = usable;
        backend["data_directory"] = directory;
    }

    for (YAML::Node backend : root["server"]["http_backends"]) {
        YAML::Node ssl = backend["ssl"];
        std::string cacert = ssl["cacert"].as<std::string>();
        // A certificate that is not in use is not checked, so a missing file for a disabled
        // backend or for disabled SSL does not make the load fail.
        if (!backend["enable"].as<bool>() || !ssl["enable"].as<bool>() || cacert.empty()) continue;
        if (!validate_file_in_share(cacert, "server.http_backends.ssl.cacert", false, context)) {
            keep_file();
            return;
        }
        ssl["cacert"] = cacert;
    }

    corrections.after_backends();

    try {
        // Replaces the defaults in one step. If the conversion throws, they stay published and the
        // file is protected.
        publish(std::make_shared<ConfigStruct>(ConfigStruct::from_yaml(root)));
    } catch (const std::exception& e) {
        const std::string entry = fmt::format("* Unable to load config file: {}\n", e.what());
        errors += entry;
        log.error("{}", entry);
        keep_file();
        return;
    }
    // What this load made of the file it read: should its write fail (the lock not taken in
    // time), later edits are still told apart from another program's settings.
    state().record_as_written = config_struct();
    // Writes the corrected settings back. The file's text still equals file_as_known, so
    // fresh_base starts from the record just published and does not merge the uncorrected file. A
    // failed write does not undo the load.
    write_instance();
}

}  // namespace telmora
