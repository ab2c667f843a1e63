#pragma once
// One attribute value of a cloud database item: string, number (kept as its
// decimal text), binary, boolean, null, map, list, and the three set kinds.
// A plain value type: its wire form lives with the cloud client.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace telmora {

class AttributeValue;
using AttributeMap = std::map<std::string, std::shared_ptr<AttributeValue>>;
using AttributeList = std::vector<std::shared_ptr<AttributeValue>>;

class AttributeValue {
public:
    enum class Type { Null, S, N, B, BOOL, M, L, SS, NS, BS };

    AttributeValue() = default;  // Null

    static AttributeValue string(std::string text);
    static AttributeValue number(std::string decimal_text);
    static AttributeValue binary(std::string bytes);
    static AttributeValue boolean(bool value);
    static AttributeValue map(AttributeMap members);
    static AttributeValue list(AttributeList elements);
    static AttributeValue string_set(std::vector<std::string> texts);
    static AttributeValue number_set(std::vector<std::string> decimal_texts);
    static AttributeValue binary_set(std::vector<std::string> blobs);

    Type type() const { return type_; }
    const char* type_name() const;  // "S", "N", ... "NULL"

    // Each accessor throws std::logic_error when the value is of another type.
    const std::string& as_string() const;  // S
    const std::string& as_number() const;  // N
    const std::string& as_binary() const;  // B
    bool as_bool() const;                  // BOOL
    const AttributeMap& as_map() const;    // M
    AttributeMap& as_map();
    const AttributeList& as_list() const;  // L
    AttributeList& as_list();
    const std::vector<std::string>& as_set() const;  // SS, NS, BS

    // Deep comparison; members that are null pointers compare equal to each other only.
    friend bool operator==(const AttributeValue& a, const AttributeValue& b);

private:
    void expect(Type wanted) const;

    Type type_ = Type::Null;
    std::string scalar_;
    bool flag_ = false;
    AttributeMap map_;
    AttributeList list_;
    std::vector<std::string> set_;
};

// Shared pointer to a new value, the form maps and lists hold.
std::shared_ptr<AttributeValue> make_attribute(AttributeValue value);

}  // namespace telmora
