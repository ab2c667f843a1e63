// Command-line probe of the viewer's backend records, for checking stored files by hand
// and from scripts:
//   backend_probe tag write --out F [--uuid U] [--collect-id C] [--comments T1,T2,..]
//                           [--spectrum=LO:HI] [--size WxH]
//   backend_probe tag read F [--images]
//   backend_probe item F.json
//   backend_probe index F [--iq] [--hash H] [--stop N] [--strict]
// and of the backend clients, with the public backend on the given endpoints:
//   backend_probe local --dir D [--no-hash] [cloud flags] CMD
//   backend_probe public [cloud flags] CMD
//   backend_probe http --host H --port P [--tls] [--cacert F] [--timeout-ms N] [--no-hash] [cloud flags] CMD
//   backend_probe demo --dir D [--tiles N] [--tile-bytes S] [cloud flags]
// cloud flags: [--dynamodb URL] [--s3 URL] [--cognito URL] [--bucket B] [--tmc-table T]
//              [--collections-table T] [--timeout-s N]
// CMD: list | load B | tile B TI FI TZ FZ | iq B TI FI FES CI | read-all B [--repeat R]
//      | save-tag B (local) | central-hash U B (public)
// Without --cognito the anonymous login goes to a loopback identity service of the probe's own.
// Exit status 0 when the command ran (whatever it found), 2 on bad usage, 4 on time-out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "client/backends/aws_backend_client.h"
#include "client/backends/http_authenticator.h"
#include "client/backends/http_backend_client.h"
#include "client/backends/local_backend_client.h"
#include "client/backends/tag.h"
#include "client/backends/tel_backend.h"
#include "common/cloud/anon_aws_credentials.h"
#include "common/logging.h"
#include "common/storage/hashing.h"
#include "common/storage/hex.h"
#include "common/whole_number.h"
#include "tests/support/database_tables.h"
#include "tests/support/finalized_collection.h"
#include "tests/support/identity_stub.h"
#include "tests/support/mock_backend_client.h"
#include "tests/support/wait_until.h"
#include "common/cloud/attribute_value_json.h"
#include "common/storage/collection_item_reader.h"
#include "common/storage/tel_metadatum.h"

namespace {

namespace cloud = telmora::cloud;
using telmora::Tag;

// Dispatches on the first argument: the tag, item and index commands work on one file, while the
// client modes set up a backend and, except for demo, hand it to client_command, which lists,
// loads and reads through the common client interface. Findings go to standard output as short
// lines, and a failed operation is a finding too, so it still exits with 0. Misuse travels as
// UsageError up to main, and a Watchdog bounds the client modes. A mode that registers a public
// backend releases it after the command, while the login behind it still exists.
constexpr int kBadUsage = 2;
constexpr int kTimedOut = 4;

// A type of its own lets main tell misuse, status 2 with the usage text, from a runtime failure,
// which is printed as a result with status 0.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Positional arguments and --name[=value] options; `flags` take no value.
struct Arguments {
    // Holds the arguments that do not begin with two dashes, in command-line order. For the client
    // modes the first is the command and the rest are its operands.
    std::vector<std::string> positional;
    // Keyed by name without the dashes. A flag is stored with an empty value, and a repeated
    // option keeps its last value.
    std::map<std::string, std::string> options;

    // Absent and empty are different answers: --hash= yields an empty string, a missing --hash
    // yields nullopt.
    std::optional<std::string> get(const std::string& name) const {
        const auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    bool has(const std::string& name) const { return options.count(name) != 0; }
};

// Reads argv from index first, leaving out the words the caller has already used. Names must
// appear in valued or flags; others throw. For example --spectrum=-20:30 is stored as spectrum
// with -20:30, and --iq as iq with an empty value. A flag written with a value, such as --iq=1,
// matches neither branch and is rejected as unknown.
Arguments parse(int argc, char** argv, int first, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags) {
    Arguments args;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // A single dash does not mark an option, so a negative number such as -5 can be passed as
        // a tile key.
        if (arg.rfind("--", 0) != 0) {
            args.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // Cuts at the first equals sign; later ones stay in the value, as in a URL with a query.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const bool is_valued = std::find(valued.begin(), valued.end(), name) != valued.end();
        const bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
        if (is_flag && !value) {
            args.options[name] = "";
        } else if (is_valued) {
            if (!value) {
                if (i + 1 >= argc) throw UsageError(fmt::format("--{} needs a value", name));
                // Takes the next argument whatever it looks like, even if it begins with two
                // dashes, and moves the loop past it.
                value = argv[++i];
            }
            args.options[name] = *value;
        } else {
            throw UsageError(fmt::format("unknown option --{}", name));
        }
    }
    return args;
}

// Reports unreadable text as misuse, naming the argument through what. Range checks are left to
// the callers.
std::int64_t parse_integer(const std::string& text, const std::string& what) {
    const std::optional<std::int64_t> value = telmora::whole_integer(text);
    if (!value) throw UsageError(fmt::format("{} is not an integer: {}", what, text));
    return *value;
}

// The counterpart of parse_integer for real numbers, with the same failure behaviour.
double parse_real(const std::string& text, const std::string& what) {
    const std::optional<double> value = telmora::whole_double(text);
    if (!value) throw UsageError(fmt::format("{} is not a number: {}", what, text));
    return *value;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline yields nothing after a final separator, so the empty last field is added by hand:
    // "1,2," gives three parts, the last one empty. An empty text gives no parts at all.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Throws when the file cannot be opened; item and index catch that and print it as their result.
// An existing but empty file gives an empty vector.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("Unable to open {}", path));
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a tag from constants and the options, without clock or random values, so the same command
// line describes the same tag again. The parsing of --size, --spectrum and --comments comes before
// the file is opened, so a bad value leaves an existing output untouched.
int tag_write(const Arguments& args) {
    const auto out = args.get("out");
    if (!out || out->empty()) throw UsageError("tag write needs --out FILE");
    const std::string uuid = args.get("uuid").value_or("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    const std::string collect_id = args.get("collect-id").value_or("0123456789abcdef0123456789abcdef");

    int width = 64;
    int height = 32;
    if (const auto size = args.get("size")) {
        const auto parts = split(*size, 'x');
        if (parts.size() != 2) throw UsageError("--size takes WxH");
        width = static_cast<int>(parse_integer(parts[0], "width"));
        height = static_cast<int>(parse_integer(parts[1], "height"));
        // Bounds both sides before the images are allocated; the largest spectrum is 4096 x 4096
        // floats, or 64 MiB.
        if (width < 1 || height < 1 || width > 4096 || height > 4096) throw UsageError("--size must lie in 1x1..4096x4096");
    }
    double low = 0.0;
    double high = 40.0;
    if (const auto range = args.get("spectrum")) {
        // For "-20:30" the colon is found at index 3, giving -20 and 30. For ":30" the search
        // starts behind the colon and finds none, so a missing low value is refused. The order of
        // the two is not checked: 40:0 gives a falling ramp.
        const auto colon = range->find(':', 1);  // a leading '-' belongs to the low value
        if (colon == std::string::npos) throw UsageError("--spectrum takes LO:HI");
        low = parse_real(range->substr(0, colon), "spectrum low");
        high = parse_real(range->substr(colon + 1), "spectrum high");
    }

    Tag tag(uuid, "backend_probe", collect_id, telmora::PortalBounds(1700000000.0, 1700000060.0, 1.42e9, 1.4201e9, -20.0, 30.0),
            1, 2, "probe", "written by backend_probe", 1700000000000);
    // The view reaches 10 s and 10 kHz beyond the tag on either side and keeps the same
    // elevation-like third range of -20 to 30.
    tag.view_bounds = telmora::PortalBounds(1699999990.0, 1700000070.0, 1.41999e9, 1.42011e9, -20.0, 30.0);
    tag.up_votes = 7;
    tag.down_votes = 2;
    // Set separately from the other two counts, so it has to be kept equal to their difference by
    // hand: 7 - 2 = 5.
    tag.net_votes = 5;
    if (const auto comments = args.get("comments")) {
        int k = 0;
        for (const auto& time : split(*comments, ',')) {
            // The counter gives each comment a distinct, repeatable id and text: the first ends in
            // 000000000001. Comments keep the order of the option, so times can be given unsorted
            // on purpose.
            ++k;
            tag.comments.emplace_back(fmt::format("00000000-0000-4000-8000-{:012d}", k), uuid, 0, 0,
                                      fmt::format("comment {}", k), "probe", parse_integer(time, "comment time"), 0, 0,
                                      0, 0, 0);
        }
    }
    tag.spectrum = cv::Mat(height, width, CV_32FC1);
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    for (std::int64_t i = 0; i < count; ++i) {
        // A row-by-row ramp from low to high. With the default 64x32 there are 2048 pixels: pixel
        // 0 is 0, pixel 64 starts row 1, and pixel 2047 has fraction 1 and so the value 40. This
        // makes the minimum and maximum shown by tag read predictable. A single pixel would divide
        // by zero, so it takes the low value.
        const double fraction = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
        tag.spectrum.at<float>(static_cast<int>(i / width), static_cast<int>(i % width)) =
            static_cast<float>(low + (high - low) * fraction);
    }
    tag.mask = cv::Mat::zeros(height, width, CV_8UC1);
    // Marks the left half: columns 0 to 31 of 64. The integer division leaves the mask all zero
    // for a width of 1.
    tag.mask(cv::Rect(0, 0, width / 2, height)).setTo(255);
    tag.candidate_image = cv::Mat::zeros(height, width, CV_8UC1);
    tag.thumbnail = cv::Mat(256, 256, CV_8UC4, cv::Scalar(40, 80, 160, 255));

    const auto bytes = tag.encode_tag();
    const std::filesystem::path path(*out);
    // A bare file name has no parent, and then there is no directory to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also sees errors that appear at that point,
    // as well as a failed open or write.
    file.close();
    if (!file) {
        std::cout << "error could not write " << *out << "\n";
        return 0;
    }
    std::cout << "wrote " << *out << " bytes=" << bytes.size() << "\n";
    return 0;
}

// Prints the fields one per line for comparison with what tag write was given. The image lines
// appear with --images alone, since the same flag tells read_tag_file whether to read the images.
int tag_read(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("tag read takes one file");
    const bool images = args.has("images");
    const auto tag = telmora::read_tag_file(args.positional[0], images, nullptr);
    if (!tag) {
        std::cout << "invalid\n";
        return 0;
    }
    std::cout << "uuid " << tag->uuid << "\n";
    std::cout << "collect_id " << tag->collect_id << "\n";
    std::string times;
    // Joined in stored order and not sorted, so the line shows the order that reading produced.
    for (const auto& comment : tag->comments) times += (times.empty() ? "" : ",") + std::to_string(comment.created_at_ms);
    std::cout << "comments " << times << "\n";
    std::cout << "votes " << tag->up_votes << " " << tag->down_votes << " " << tag->net_votes << "\n";
    if (images) {
        double low = 0.0;
        double high = 0.0;
        // minMaxLoc does not accept an empty matrix; without a spectrum both values stay 0.
        if (!tag->spectrum.empty()) cv::minMaxLoc(tag->spectrum, &low, &high);
        std::cout << fmt::format("spectrum {}x{} min {} max {}\n", tag->spectrum.cols, tag->spectrum.rows, low, high);
        std::cout << fmt::format("thumbnail {}x{}x{}\n", tag->thumbnail.cols, tag->thumbnail.rows,
                                 tag->thumbnail.channels());
    }
    return 0;
}

// Parses the file as JSON, converts it to an attribute map and builds a TelCollection from it. All
// of that happens inside the try, so malformed JSON or a rejected record becomes an error line. A
// failure part way through printing leaves the earlier lines in place.
int item(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("item takes one file");
    try {
        const auto bytes = read_bytes(args.positional[0]);
        const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
        const telmora::TelCollection collection(telmora::cloud::attribute_map_from_json(json));
        // A reference into the collection, valid as long as collection is.
        const auto& record = *collection.metadata;
        std::cout << "basename " << collection.get_basename() << "\n";
        std::cout << "uuid " << collection.uuid << "\n";
        // The collection and its metadata record each carry a uuid; printing both makes a
        // difference between them visible.
        std::cout << "record_uuid " << record.uuid << "\n";
        std::cout << "version " << collection.version << "\n";
        std::cout << "tile " << record.tileSize.width << "x" << record.tileSize.height << "\n";
        std::cout << "limitNumFFTs " << record.limitNumFFTs << "\n";
        std::cout << "provider " << telmora::provider_to_string(record.provider) << "\n";
        // The dash keeps the line at two words when the hash is empty, which helps scripts that
        // split it.
        std::cout << "tmmHash " << (record.tmmHash.empty() ? "-" : record.tmmHash) << "\n";
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << "\n";
    }
    return 0;
}

// Counts the records a loader accepts from the file. The duplicate handling, stop value and hash
// are passed straight to loadTMM or loadIQM, so the outcome is the loader's own.
int index(const Arguments& args) {
    if (args.positional.size() != 1) throw UsageError("index takes one file");
    const bool skip_duplicates = !args.has("strict");
    const std::int64_t stop = args.has("stop") ? parse_integer(*args.get("stop"), "--stop") : 0;
    const std::string hash = args.get("hash").value_or("");
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bytes(args.positional[0]);
    } catch (const std::exception&) {
        std::cout << "error\n";
        return 0;
    }
    // Stays unset when the loader returns null, which prints "error"; a set without entries prints
    // "records 0". The two loaders return different set types, so just the size is carried out of
    // the branches.
    std::optional<std::size_t> count;
    if (args.has("iq")) {
        if (const auto set = telmora::loadIQM(bytes, skip_duplicates, nullptr, stop, hash)) count = set->size();
    } else {
        if (const auto set = telmora::loadTMM(bytes, skip_duplicates, nullptr, stop, hash)) count = set->size();
    }
    if (count) {
        std::cout << "records " << *count << "\n";
    } else {
        std::cout << "error\n";
    }
    return 0;
}


// ------------------------------------------------------------------ backend clients

const std::vector<std::string> kCloudOptions = {"dynamodb", "s3", "cognito", "bucket", "tmc-table",
                                                "collections-table", "timeout-s"};

// Waits on a client's state are bounded by the command's watchdog, not by a limit of their own.
constexpr std::chrono::hours kNoLimit{24};

// Ends the process with status 4 when the command runs longer than allowed.
class Watchdog {
public:
    // Waits on the condition variable instead of sleeping, so a finished command is not held up.
    // The predicate makes wait_for ignore spurious wake-ups and notice a done_ that was set before
    // the wait began; false therefore means the time ran out with the command still going.
    explicit Watchdog(int seconds) : thread_([this, seconds] {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            // std::endl is needed here: _Exit neither flushes streams nor runs destructors, so the
            // line would otherwise be lost. Skipping the destructors is what allows the process to
            // end while the main thread is still blocked.
            std::cout << "timeout after " << seconds << " s" << std::endl;
            std::_Exit(kTimedOut);
        }
    }) {}
    ~Watchdog() {
        {
            // Setting done_ under the mutex keeps the notification from falling between the
            // thread's test of done_ and its going to sleep.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        // The thread uses the members of this object, so it has to end before they are destroyed.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last: the thread starts in the initializer list and uses the mutex, condition
    // variable and flag at once, and members are built in declaration order.
    std::thread thread_;
};

// The public backend as the flags describe it: an anonymous login, through the probe's own
// loopback identity service unless --cognito names one.
class PublicLogin {
public:
    // Leaves a logged-in authenticator or throws; the exception reaches main and is printed as an
    // error line. The object must outlive the clients built on its authenticator, because it also
    // owns the identity service.
    explicit PublicLogin(const Arguments& args) {
        cloud::CloudSettings settings;
        settings.account_id = telmora::test::kStubAccountId;
        settings.identity_pool_id = telmora::test::kStubIdentityPool;
        if (const auto cognito = args.get("cognito")) {
            settings.cognito_endpoint = *cognito;
        } else {
            identity_ = std::make_unique<telmora::test::IdentityServiceStub>();
            settings.cognito_endpoint = identity_->endpoint();
        }
        // Without a flag the endpoint is a loopback address, so leaving one out does not send
        // requests to a public service.
        settings.dynamodb_endpoint = args.get("dynamodb").value_or("http://127.0.0.1:9");
        settings.s3_endpoint = args.get("s3").value_or("http://127.0.0.1:9");
        settings.lambda_endpoint = "http://127.0.0.1:9";
        // The bucket and table names replace the defaults of CloudSettings just when their flag is
        // given.
        if (const auto bucket = args.get("bucket")) settings.public_collection_bucket = *bucket;
        if (const auto table = args.get("tmc-table")) settings.tmc_table = *table;
        if (const auto table = args.get("collections-table")) settings.collections_table = *table;
        settings.max_attempts = 1;
        authenticator_ = std::make_shared<telmora::AnonAwsAuthenticator>("Telmora Public", settings);
        authenticator_->login(telmora::AnonAwsCredentials("anonymous"), YAML::Node());
        // Waits at most 30 s. The state check that follows covers a rejected login and one still
        // pending alike. With --timeout-s below 30 the watchdog can end the process first.
        authenticator_->wait_until_settled(std::chrono::seconds(30));
        if (authenticator_->get_login_state() != telmora::LoginState::logged_in) {
            throw std::runtime_error("anonymous login failed: " + authenticator_->get_login_error());
        }
    }
    const std::shared_ptr<telmora::AnonAwsAuthenticator>& authenticator() const { return authenticator_; }

private:
    // Null when --cognito names a service. Being declared before the authenticator, it is
    // destroyed after this object's reference to it.
    std::unique_ptr<telmora::test::IdentityServiceStub> identity_;
    std::shared_ptr<telmora::AnonAwsAuthenticator> authenticator_;
};

// "error " and the whole text; its further lines (a listing's cause, say) follow indented.
void print_error(const std::string& text) {
    // Trailing newlines are dropped first, so the message ends with exactly one and no indented
    // blank line follows.
    std::string shown = text;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    // Advances by three to pass the newline and the two inserted spaces. In "a\nb" the newline is
    // at 1, the spaces go in at 2, and the search resumes at 4, on the b.
    for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 3))
        shown.insert(at + 1, "  ");
    std::cout << "error " << shown << "\n";
}

// Starts a listing and waits for it to leave the running state. Collections, invalid files and tag
// counts are printed after a failed listing too, so whatever the client holds at that point is
// shown.
int print_listing(telmora::BaseBackendClient& client) {
    client.query_tmcs();
    const auto state =
        telmora::test::wait_while([&] { return client.get_query_state(); }, telmora::BaseBackendClient::kQueryRunning, kNoLimit);
    std::cout << "state " << state << "\n";
    if (state == telmora::BaseBackendClient::kQueryFailed) print_error(client.get_query_error());
    for (const auto& [id, collection] : client.get_collections()) std::cout << "collection " << id << "\n";
    for (const auto& id : client.get_invalid_files()) std::cout << "invalid " << id << "\n";
    for (const auto& [id, tags] : client.get_all_tags()) std::cout << "tags " << id << " " << tags.size() << "\n";
    return state;
}

// Lists and loads; true when the collection is loaded.
bool list_and_load(telmora::BaseBackendClient& client, const std::string& id) {
    print_listing(client);
    // The region object is shared with the client and brings the error text back, so it is read
    // after the load state has left kLoading.
    auto roi = std::make_shared<telmora::CollectionROI>(id, telmora::PortalBounds());
    // A false return means that no load was begun; it is printed as "refused" to keep it apart
    // from a load that started and failed.
    if (!client.load_collection(roi)) {
        std::cout << "refused\n";
        return false;
    }
    const auto state = telmora::test::wait_while([&] { return client.get_load_state(); }, telmora::BaseBackendClient::kLoading, kNoLimit);
    std::cout << "load " << state << "\n";
    // The printed state is informative; the error text of the region decides whether the load
    // counts as successful.
    if (!roi->get_error().empty()) {
        print_error(roi->get_error());
        return false;
    }
    std::cout << "records " << client.get_metadata(id)->size() << "\n";
    try {
        std::cout << "iq_records " << client.get_iq_metadata(id)->size() << "\n";
    } catch (const std::out_of_range&) {
        // a collection without IQ data
    }
    return true;
}

// Size and BLAKE3 digest allow tiles from different backends to be compared without writing out
// their contents. Without bytes there is just the word "empty".
void print_tile(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) {
        std::cout << "empty\n";
        return;
    }
    std::cout << "bytes=" << bytes.size() << " blake3=" << telmora::blake3_hex(bytes.data(), bytes.size()) << "\n";
}

// Runs the command in the first positional argument on any of the clients. The local flag selects
// the extra command: save-tag when true, central-hash when false. The latter casts to
// AwsBackendClient, so a caller with another client type must refuse it beforehand, as http_mode
// does.
int client_command(telmora::BaseBackendClient& client, const Arguments& args, bool local) {
    const auto& p = args.positional;
    if (p.empty()) throw UsageError("missing command");
    const std::string& command = p[0];
    // The command word itself is among the positional arguments, hence the added one: tile needs
    // five operands, so six entries.
    auto need = [&](std::size_t count) {
        if (p.size() != count + 1) throw UsageError(fmt::format("{} takes {} arguments", command, count));
    };
    if (command == "list") {
        need(0);
        print_listing(client);
        return 0;
    }
    if (command == "load") {
        need(1);
        list_and_load(client, p[1]);
        return 0;
    }
    if (command == "tile" || command == "iq") {
        need(5);
        std::int64_t keys[4];
        // The keys are parsed before the listing, so a mistyped one is reported as misuse without
        // contacting the backend. They fill p[2] to p[5], after the collection id.
        for (int i = 0; i < 4; ++i) keys[i] = parse_integer(p[2 + i], "tile key");
        if (!list_and_load(client, p[1])) return 0;
        std::vector<std::uint8_t> bytes;
        if (command == "tile") {
            const auto set = client.get_metadata(p[1]);
            // A temporary record with the four keys serves as the search key; the entry found in
            // the set is what goes to get_tms.
            const auto found = set->find(std::make_shared<telmora::TelMetadatum>(keys[0], keys[1], keys[2], keys[3]));
            if (found == set->end()) {
                std::cout << "no such tile\n";
                return 0;
            }
            client.get_tms(p[1], *found, bytes);
        } else {
            std::shared_ptr<telmora::IQMetadatumSet> set;
            try {
                // A collection without IQ data gives the same answer as a key that is not in its
                // set.
                set = client.get_iq_metadata(p[1]);
            } catch (const std::out_of_range&) {
                std::cout << "no such tile\n";
                return 0;
            }
            // Compares the fields one by one in a linear scan. The third key is fes and the fourth
            // ci, matching the operand order of the iq command.
            const auto found = std::find_if(set->begin(), set->end(), [&](const auto& e) {
                return e->ti == keys[0] && e->fi == keys[1] && e->fes == keys[2] && e->ci == keys[3];
            });
            if (found == set->end()) {
                std::cout << "no such tile\n";
                return 0;
            }
            client.get_iq(p[1], *found, bytes);
        }
        print_tile(bytes);
        return 0;
    }
    if (command == "read-all") {
        need(1);
        const std::int64_t repeat = args.has("repeat") ? parse_integer(*args.get("repeat"), "--repeat") : 1;
        // Zero or less is refused, since the loop would then read nothing and still print a
        // result.
        if (repeat < 1) throw UsageError("--repeat must be at least 1");
        if (!list_and_load(client, p[1])) return 0;
        const auto set = client.get_metadata(p[1]);
        std::uint64_t tiles = 0;
        std::uint64_t total = 0;
        std::uint64_t empty = 0;
        // One buffer serves all the reads, and its size is added after each call, so the totals
        // depend on get_tms replacing the previous contents.
        std::vector<std::uint8_t> bytes;
        // The clock starts after listing and loading, so the rate covers the tile reads alone.
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t r = 0; r < repeat; ++r) {
            for (const auto& entry : *set) {
                client.get_tms(p[1], entry, bytes);
                ++tiles;
                total += bytes.size();
                // Reads that left no bytes are counted separately; they still count as tiles and
                // would otherwise go unnoticed in the total.
                empty += bytes.empty() ? 1 : 0;
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A megabyte is 1e6 bytes here: 50,000,000 bytes in 0.5 s give 100.0. An interval of zero
        // prints 0.0 instead of dividing by it.
        std::cout << fmt::format("read-all tiles={} bytes={} empty={} seconds={:.3f} MBps={:.1f}\n", tiles, total, empty,
                                 seconds, seconds > 0 ? static_cast<double>(total) / 1e6 / seconds : 0.0);
        return 0;
    }
    // For other backends the condition fails and the command ends up as unknown.
    if (command == "save-tag" && local) {
        need(1);
        // The collection is neither listed nor loaded first; its id goes into the tag as given. A
        // fresh uuid makes each run save a separate tag, and the printed uuid lets a script find
        // it.
        auto tag = std::make_shared<Tag>(telmora::generate_uuid(), client.name, p[1],
                                         telmora::PortalBounds(0, 1, 1e9, 1.1e9, -10, 10), 1, 1, "probe", "saved by backend_probe",
                                         1700000000000);
        tag->thumbnail = cv::Mat(16, 16, CV_8UC4, cv::Scalar(40, 80, 160, 255));
        std::cout << (client.save_tag(tag) ? "saved " + tag->uuid : std::string("failed")) << "\n";
        return 0;
    }
    if (command == "central-hash" && !local) {
        need(2);
        // The cast is unchecked and holds because public_mode is the caller that lets this command
        // through with an AwsBackendClient.
        const auto hash = static_cast<telmora::AwsBackendClient&>(client).query_central_hash(p[1], p[2]);
        std::cout << "hash " << (hash.empty() ? "-" : hash) << "\n";
        return 0;
    }
    throw UsageError("unknown command " + command);
}

int local_mode(const Arguments& args) {
    const auto dir = args.get("dir");
    if (!dir || dir->empty()) throw UsageError("local needs --dir D");
    // Declared outside the block so the login, and an identity service it may own, last until the
    // public backend is released. Without --dynamodb no login takes place and no backend is
    // registered.
    std::unique_ptr<PublicLogin> login;
    if (args.has("dynamodb")) {
        login = std::make_unique<PublicLogin>(args);
        telmora::set_tel_backend(std::make_shared<telmora::AwsBackendClient>(login->authenticator()));
    }
    telmora::LocalBackendConfig config;
    config.name = "Local probe";
    config.data_directory = *dir;
    config.check_data_hash = !args.has("no-hash");
    int status = 0;
    {
        // The enclosing block ends the client's life before release_tel_backend, so the client
        // never outlives the public backend it may consult.
        telmora::LocalBackendClient client(std::make_shared<telmora::test::MockAuthenticator>(config.name), config);
        status = client_command(client, args, true);
    }
    telmora::release_tel_backend();
    return status;
}

// An HTTP(S) server publishing a collection folder; with --dynamodb the public backend
// answers the central-hash questions of the listing.
int http_mode(const Arguments& args) {
    const auto host = args.get("host");
    const auto port = args.get("port");
    if (!host || host->empty() || !port) throw UsageError("http needs --host H --port P");
    const std::int64_t port_number = parse_integer(*port, "--port");
    const std::int64_t timeout_ms =
        args.has("timeout-ms") ? parse_integer(*args.get("timeout-ms"), "--timeout-ms") : 30000;
    // Checked as 64-bit values before login and before the casts below; both upper limits fit into
    // 32 bits.
    if (port_number < 1 || port_number > 65535 || timeout_ms < 1 || timeout_ms > 86'400'000) {
        throw UsageError("--port must lie in 1..65535 and --timeout-ms in 1..86400000");
    }
    // central-hash has to be stopped here: client_command would accept it for a non-local client
    // and cast to the wrong type. save-tag is refused alongside it with a clearer message than
    // "unknown command".
    if (!args.positional.empty() && (args.positional[0] == "save-tag" || args.positional[0] == "central-hash")) {
        throw UsageError(args.positional[0] + " is not a command of an HTTP backend");
    }
    std::unique_ptr<PublicLogin> login;
    if (args.has("dynamodb")) {
        login = std::make_unique<PublicLogin>(args);
        telmora::set_tel_backend(std::make_shared<telmora::AwsBackendClient>(login->authenticator()));
    }
    const telmora::HttpBackendConfig config(args.has("tls"), *host, static_cast<std::int32_t>(port_number),
                                            args.get("cacert").value_or(""), !args.has("no-hash"),
                                            static_cast<std::int32_t>(timeout_ms));
    int status = 0;
    {
        // The authenticator takes its name from config.host_port, so the configuration is built
        // first. As in local_mode, the block ends the client before the backend is released.
        telmora::HttpBackendClient client(std::make_shared<telmora::HttpAuthenticator>(config.host_port), config);
        status = client_command(client, args, false);
    }
    telmora::release_tel_backend();
    return status;
}

int public_mode(const Arguments& args) {
    // Unlike the other modes, this one always logs in, because the public backend is itself the
    // client under test. The login is declared first and so destroyed last.
    PublicLogin login(args);
    auto client = std::make_shared<telmora::AwsBackendClient>(login.authenticator());
    telmora::set_tel_backend(client);
    const int status = client_command(*client, args, false);
    // Drops this function's reference before the registered one is released, while the login is
    // still alive.
    client.reset();
    telmora::release_tel_backend();
    return status;
}

// A small finalized collection in D/public and, with --dynamodb, its central hash recorded
// in the collections table (made when missing) as finalizing does.
int demo_mode(const Arguments& args) {
    const auto dir = args.get("dir");
    if (!dir || dir->empty()) throw UsageError("demo needs --dir D");
    const int tiles = args.has("tiles") ? static_cast<int>(parse_integer(*args.get("tiles"), "--tiles")) : 8;
    const std::int64_t tile_bytes = args.has("tile-bytes") ? parse_integer(*args.get("tile-bytes"), "--tile-bytes") : 0;
    // Checked before anything is written to disk. The upper limit for a tile is 64 shifted left by
    // 20, which is 67,108,864 bytes.
    if (tiles < 1 || tiles > 100000 || tile_bytes < 0 || tile_bytes > (std::int64_t{64} << 20)) {
        throw UsageError("--tiles must lie in 1..100000 and --tile-bytes in 0..64 MiB");
    }
    // The files are written before the database is contacted, so they remain when recording the
    // hash fails.
    const auto made = telmora::test::write_finalized_collection(std::filesystem::path(*dir) / "public", 1, true, tiles,
                                                                static_cast<std::uint64_t>(tile_bytes));
    if (args.has("dynamodb")) {
        PublicLogin login(args);
        const auto db = login.authenticator()->get_dynamodb_client();
        const std::string table = login.authenticator()->settings().collections_table;
        const nlohmann::json create = {
            {"TableName", table},
            {"AttributeDefinitions",
             {{{"AttributeName", "collection_id"}, {"AttributeType", "S"}}, {{"AttributeName", "uuid"}, {"AttributeType", "S"}}}},
            {"KeySchema", {{{"AttributeName", "collection_id"}, {"KeyType", "HASH"}}, {{"AttributeName", "uuid"}, {"KeyType", "RANGE"}}}},
            {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}};
        const auto created = db->call("CreateTable", create);
        // ResourceInUse means that the table already exists, which is expected on a second run;
        // other errors end the command.
        if (!created && created.error().code.find("ResourceInUse") == std::string::npos) {
            std::cout << "error " << created.error().describe() << "\n";
            return 0;
        }
        // CreateTable returns before the table can be used, and a write to a table that is not yet
        // active is rejected. An existing table passes through the same wait.
        if (const auto active = telmora::test::wait_for_active_table(*db, table); !active) {
            std::cout << "error " << active.error().describe() << "\n";
            return 0;
        }
        cloud::PutItemRequest put;
        put.table = table;
        // The first two attributes form the table's key and must be present. Putting an item with
        // the same key replaces the former one.
        put.item = {{"collection_id", telmora::make_attribute(telmora::AttributeValue::string(made.basename))},
                    {"uuid", telmora::make_attribute(telmora::AttributeValue::string(made.uuid))},
                    {"plain_tmc_hash", telmora::make_attribute(telmora::AttributeValue::string(made.tmc_hash))}};
        const auto done = db->put_item(put);
        if (!done) {
            std::cout << "error " << done.error().describe() << "\n";
            return 0;
        }
    }
    // Reached once the requested steps have succeeded, so a script can take this line as
    // confirmation; failures above print an error line instead.
    std::cout << "collection " << made.basename << " uuid " << made.uuid << "\n";
    return 0;
}

void set_up_logging() {
    telmora::add_viewer_logger_names();
    telmora::create_console_loggers();
    // Log lines would mix with the probe's own lines on standard output.
    const char* level = std::getenv("TELMORA_PROBE_LOG_LEVEL");
    // Off unless the environment variable names a level. A name that spdlog does not know also
    // maps to off.
    telmora::set_sink_level(0, level != nullptr ? spdlog::level::from_str(level) : spdlog::level::off);
}

// Goes to standard error, which leaves standard output to results. The option lists in run have to
// be kept in step with this text.
void usage() {
    std::cerr << "usage: backend_probe tag write --out F [--uuid U] [--collect-id C] [--comments T1,T2,..] "
                 "[--spectrum=LO:HI] [--size WxH]\n"
                 "       backend_probe tag read F [--images]\n"
                 "       backend_probe item F.json\n"
                 "       backend_probe index F [--iq] [--hash H] [--stop N] [--strict]\n"
                 "       backend_probe local --dir D [--no-hash] [cloud flags] CMD\n"
                 "       backend_probe public [cloud flags] CMD\n"
                 "       backend_probe http --host H --port P [--tls] [--cacert F] [--timeout-ms N] [--no-hash] "
                 "[cloud flags] CMD\n"
                 "       backend_probe demo --dir D [--tiles N] [--tile-bytes S] [cloud flags]\n"
                 "cloud flags: [--dynamodb URL] [--s3 URL] [--cognito URL] [--bucket B] [--tmc-table T]\n"
                 "             [--collections-table T] [--timeout-s N]\n"
                 "CMD: list | load B | tile B TI FI TZ FZ | iq B TI FI FES CI | read-all B [--repeat R]\n"
                 "     | save-tag B (local) | central-hash U B (public)\n";
}

// Chooses the command and the options it accepts. Parsing starts at index 3 for tag, which has an
// action word after it, and at 2 for the others.
int run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "tag") {
        const std::string action = argc > 2 ? argv[2] : "";
        if (action == "write") {
            return tag_write(parse(argc, argv, 3, {"out", "uuid", "collect-id", "comments", "spectrum", "size"}, {}));
        }
        if (action == "read") return tag_read(parse(argc, argv, 3, {}, {"images"}));
        throw UsageError("tag takes write or read");
    }
    if (command == "item") return item(parse(argc, argv, 2, {}, {}));
    if (command == "index") return index(parse(argc, argv, 2, {"hash", "stop"}, {"iq", "strict"}));
    if (command == "local" || command == "public" || command == "demo" || command == "http") {
        std::vector<std::string> valued = kCloudOptions;
        // The client modes share one option table, so an option that a mode does not read, such as
        // --tiles with local, is accepted and has no effect.
        valued.insert(valued.end(), {"dir", "repeat", "tiles", "tile-bytes", "host", "port", "cacert", "timeout-ms"});
        const Arguments args = parse(argc, argv, 2, valued, {"no-hash", "tls"});
        const std::int64_t timeout = args.has("timeout-s") ? parse_integer(*args.get("timeout-s"), "--timeout-s") : 60;
        if (timeout < 1) throw UsageError("--timeout-s must be at least 1");
        // Logging is configured before a client or login exists, so their first messages already
        // obey the level.
        set_up_logging();
        // Lives until the mode returns and so covers login, listing and reads together. Its
        // destructor stops the thread when the mode returns or throws.
        Watchdog watchdog(static_cast<int>(timeout));
        if (command == "local") return local_mode(args);
        if (command == "public") return public_mode(args);
        if (command == "http") return http_mode(args);
        return demo_mode(args);
    }
    throw UsageError(command.empty() ? "no command" : "unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // UsageError derives from std::exception, so its handler has to come first or misuse would
        // be reported with status 0. For other failures the status stays 0, and a script has to
        // look at the output to recognise them.
        return run(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "backend_probe: " << e.what() << "\n";
        usage();
        return kBadUsage;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << "\n";
        return 0;
    }
}
