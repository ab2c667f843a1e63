/*
 * Converts attribute values to the tagged JSON form of DynamoDB and back, where a single member
 * names the type and holds the value, as in {"S": "abc"}. The value and map functions call each
 * other, so nested maps and lists are handled by recursion, while binary data passes through the
 * base64 helpers on the way. Input of the wrong shape raises std::invalid_argument, so the caller
 * gets a complete result or none.
 */
#include "common/cloud/attribute_value_json.h"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace telmora::cloud {

using nlohmann::json;

std::string base64_encode(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9, and the resize below cuts the text to
    // 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::string base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text length is not a multiple of 4");
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) throw std::invalid_argument("Text is not valid base64");
    // EVP_DecodeBlock counts padding as zero bytes in its result. For "TQ==" it reports 3; two
    // padding signs are taken off, leaving the single byte "M".
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<size_t>(written) - padding);
    return out;
}

namespace {

json set_to_json(const std::vector<std::string>& texts, bool binary) {
    // Starts as an explicit array so that an empty set becomes [] and not null.
    json array = json::array();
    for (const auto& text : texts) array.push_back(binary ? base64_encode(text) : text);
    return array;
}

std::vector<std::string> set_from_json(const json& array, const std::string& type, bool binary) {
    if (!array.is_array()) throw std::invalid_argument(fmt::format("Attribute of type {} is not an array", type));
    std::vector<std::string> texts;
    for (const auto& element : array) {
        if (!element.is_string())
            throw std::invalid_argument(fmt::format("Attribute of type {} holds a non-string element", type));
        texts.push_back(binary ? base64_decode(element.get<std::string>()) : element.get<std::string>());
    }
    return texts;
}

// The reference points into the given JSON value and is valid only as long as that lives. Numbers
// pass through here too: {"N": "12"} is accepted and {"N": 12} is rejected, so digits stay as
// written.
const std::string& string_member(const json& value, const std::string& type) {
    if (!value.is_string()) throw std::invalid_argument(fmt::format("Attribute of type {} is not a string", type));
    return value.get_ref<const std::string&>();
}

}  // namespace

json attribute_to_json(const AttributeValue& value) {
    using T = AttributeValue::Type;
    switch (value.type()) {
        case T::Null: return json{{"NULL", true}};
        case T::S: return json{{"S", value.as_string()}};
        case T::N: return json{{"N", value.as_number()}};
        case T::B: return json{{"B", base64_encode(value.as_binary())}};
        case T::BOOL: return json{{"BOOL", value.as_bool()}};
        case T::M: return json{{"M", attribute_map_to_json(value.as_map())}};
        case T::L: {
            json array = json::array();
            for (const auto& element : value.as_list()) {
                // Elements are pointers; a null one has no JSON form here and must be caught
                // before it is dereferenced.
                if (!element) throw std::invalid_argument("Attribute list holds a null element");
                array.push_back(attribute_to_json(*element));
            }
            return json{{"L", std::move(array)}};
        }
        case T::SS: return json{{"SS", set_to_json(value.as_set(), false)}};
        case T::NS: return json{{"NS", set_to_json(value.as_set(), false)}};
        case T::BS: return json{{"BS", set_to_json(value.as_set(), true)}};
    }
    throw std::invalid_argument("Attribute value of unknown type");
}

json attribute_map_to_json(const AttributeMap& map) {
    // An empty map must give {}, which attribute_map_from_json accepts; a default json would be
    // null and be refused.
    json object = json::object();
    for (const auto& [name, value] : map) {
        if (!value) throw std::invalid_argument(fmt::format("Attribute {} is a null pointer", name));
        object[name] = attribute_to_json(*value);
    }
    return object;
}

AttributeValue attribute_from_json(const json& value) {
    // With two members, as in {"S": "a", "N": "1"}, the type would be ambiguous; with none,
    // begin() below could not be dereferenced.
    if (!value.is_object() || value.size() != 1)
        throw std::invalid_argument("Attribute value must be an object with exactly one type member");
    const auto first = value.begin();
    const std::string& type = first.key();
    const json& member = first.value();
    if (type == "S") return AttributeValue::string(string_member(member, type));
    if (type == "N") return AttributeValue::number(string_member(member, type));
    if (type == "B") return AttributeValue::binary(base64_decode(string_member(member, type)));
    if (type == "BOOL") {
        if (!member.is_boolean()) throw std::invalid_argument("Attribute of type BOOL is not a boolean");
        return AttributeValue::boolean(member.get<bool>());
    }
    if (type == "NULL") return AttributeValue();
    if (type == "M") return AttributeValue::map(attribute_map_from_json(member));
    if (type == "L") {
        if (!member.is_array()) throw std::invalid_argument("Attribute of type L is not an array");
        AttributeList list;
        // Each element is a full tagged value of its own, so types may be mixed; one malformed
        // element throws and discards the list.
        for (const auto& element : member) list.push_back(make_attribute(attribute_from_json(element)));
        return AttributeValue::list(std::move(list));
    }
    if (type == "SS") return AttributeValue::string_set(set_from_json(member, type, false));
    if (type == "NS") return AttributeValue::number_set(set_from_json(member, type, false));
    if (type == "BS") return AttributeValue::binary_set(set_from_json(member, type, true));
    throw std::invalid_argument(fmt::format("Unknown attribute type {}", type));
}

AttributeMap attribute_map_from_json(const json& object) {
    // Needed because items() also walks arrays, whose positions would otherwise be taken for
    // attribute names.
    if (!object.is_object()) throw std::invalid_argument("Attribute map is not an object");
    AttributeMap map;
    for (const auto& [name, value] : object.items()) map[name] = make_attribute(attribute_from_json(value));
    return map;
}

}  // namespace telmora::cloud
