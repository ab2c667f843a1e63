/*
 * Runs compare_schema over a table of schema and file pairs and checks its two outputs: the text
 * appended to the error string and the defaults written into the file node in place. Both sides of
 * a case are YAML text parsed on the spot, so cases share no state. A last test checks the
 * built-in schema itself, because its key names and type words drive the same comparison for real
 * files.
 */
#include "common/config_schema.h"

#include <gtest/gtest.h>

namespace telmora {
namespace {

struct SchemaCase {
    const char* name;
    const char* schema;
    const char* file;
    std::string errors;
    const char* filled;  // the file after the comparison, nullptr when unchanged
};

// GoogleTest finds this overload by argument lookup and prints the case name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

class CompareSchema : public testing::TestWithParam<SchemaCase> {};

TEST_P(CompareSchema, AppendsEntriesAndFillsDefaults) {
    const SchemaCase& c = GetParam();
    YAML::Node file = YAML::Load(c.file);
    // The string starts non-empty to show that the comparison appends to earlier errors and does
    // not overwrite them.
    std::string errors = "* before\n";
    compare_schema(file, YAML::Load(c.schema), "", errors);
    EXPECT_EQ(errors, "* before\n" + c.errors);
    // Both trees go through an emitter so that they are compared as text. With no filled text the
    // original file is the expectation, which proves that the comparison left it untouched.
    YAML::Emitter expected;
    expected << YAML::Load(c.filled != nullptr ? c.filled : c.file);
    YAML::Emitter actual;
    actual << file;
    EXPECT_STREQ(actual.c_str(), expected.c_str());
}

// A type word may carry a default after an underscore: with long_30000, a missing t becomes 30000,
// while a key that is present, such as e: false, keeps its value. Without a default, a missing key
// is an error. The one map in a schema sequence describes each element of the file's sequence.
const SchemaCase kSchemaCases[] = {
    {"AllPresent", "{a: int, b: {c: string}}", "{a: 1, b: {c: x}}", "", nullptr},
    {"ExtraKeysIgnored", "{a: int}", "{a: 1, z: 2}", "", nullptr},
    {"DefaultsFilled", "{l: [{e: bool_true, t: long_30000, n: string}]}", "{l: [{n: x}, {n: y, e: false}]}", "",
     "{l: [{n: x, e: true, t: 30000}, {n: y, e: false, t: 30000}]}"},
    {"NullStringIsText", "{s: string, n: none}", "{s: ~, n: ~}", "", nullptr},
    {"NullInt", "{a: int}", "{a: ~}", "* .a is not type int\n", nullptr},
    {"FloatNotInt", "{a: int}", "{a: 1.5}", "* .a is not type int\n", nullptr},
    {"DoubleAccepted", "{d: double}", "{d: 2.5e300}", "", nullptr},
    {"FloatOverflow", "{f: float}", "{f: 1e300}", "* .f is not type float\n", nullptr},
    {"BoolWords", "{a: bool, b: bool, c: bool}", "{a: yes, b: 'off', c: maybe}", "* .c is not type bool\n", nullptr},
    {"MapNotScalar", "{a: int}", "{a: {b: 1}}", "* .a is not type int\n", nullptr},
    {"UnsupportedType", "{a: text}", "{a: 1}", "* schema .a has unsupported type\n", nullptr},
    {"UnsupportedDefaultStillFilled", "{a: text_x}", "{}", "* schema .a has unsupported type\n", "{a: x}"},
    {"SchemaSequenceOfScalars", "{a: {b: [int]}}", "{a: {b: [1]}}", "* .a.b elements must be maps\n", nullptr},
    {"NestedPaths", "{a: {b: {c: int, d: int}}}", "{a: {b: {d: x}}}",
     "* .a.b.c is missing\n* .a.b.d is not type int\n", nullptr},
    {"MissingMapHidesItsKeys", "{a: {b: int}, c: int}", "{}", "* .a is missing\n* .c is missing\n", nullptr},
    {"ScalarWhereMap", "{a: {b: int}}", "{a: 3}", "* .a must be a map\n", nullptr},
    {"SequenceWhereMap", "{a: {b: int}}", "{a: [1]}", "* .a must be a map\n", nullptr},
    {"ScalarWhereSequence", "{a: [{b: int}]}", "{a: 3}", "* .a must be a sequence\n", nullptr},
    {"WholeFileScalar", "{a: int}", "7", "* The config file must be a map of settings\n", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, CompareSchema, testing::ValuesIn(kSchemaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigSchema, BuiltInSchemaAcceptsItsOwnShapeAndListsTheTopKeys) {
    const YAML::Node schema = YAML::Load(kConfigSchema);
    std::vector<std::string> keys;
    for (const auto& item : schema) keys.push_back(item.first.as<std::string>());
    // Comparing vectors checks the order of the top-level keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"language", "loglevel", "imgui", "share_path", "client", "server"}));
    EXPECT_EQ(schema["server"]["http_backends"][0]["timeout_ms"].as<std::string>(), "long_30000");
    EXPECT_EQ(schema["server"]["local_backends"][0]["authentication"]["method"].as<std::string>(), "none");
}

}  // namespace
}  // namespace telmora
