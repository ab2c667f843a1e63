/*
 * Builds, reads and compares values that carry a type tag beside separate fields for text, flag,
 * map, list and set. Each factory sets the tag and the one field that goes with it. Strings,
 * numbers and binaries share the text field and the three set kinds share another, so only the tag
 * tells them apart. The readers therefore check the tag before they hand out a field, and equality
 * compares tags before contents.
 */
#include "common/storage/attribute_value.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace telmora {

AttributeValue AttributeValue::string(std::string text) {
    AttributeValue v;
    v.type_ = Type::S;
    v.scalar_ = std::move(text);
    return v;
}

// The text is stored as given, neither parsed nor normalised, so "1" and "1.0" are different
// values when compared.
AttributeValue AttributeValue::number(std::string decimal_text) {
    AttributeValue v;
    v.type_ = Type::N;
    v.scalar_ = std::move(decimal_text);
    return v;
}

AttributeValue AttributeValue::binary(std::string bytes) {
    AttributeValue v;
    v.type_ = Type::B;
    v.scalar_ = std::move(bytes);
    return v;
}

AttributeValue AttributeValue::boolean(bool value) {
    AttributeValue v;
    v.type_ = Type::BOOL;
    v.flag_ = value;
    return v;
}

AttributeValue AttributeValue::map(AttributeMap members) {
    AttributeValue v;
    v.type_ = Type::M;
    v.map_ = std::move(members);
    return v;
}

AttributeValue AttributeValue::list(AttributeList elements) {
    AttributeValue v;
    v.type_ = Type::L;
    v.list_ = std::move(elements);
    return v;
}

// Order and duplicates are kept as passed in; nothing here makes the elements unique.
AttributeValue AttributeValue::string_set(std::vector<std::string> texts) {
    AttributeValue v;
    v.type_ = Type::SS;
    v.set_ = std::move(texts);
    return v;
}

AttributeValue AttributeValue::number_set(std::vector<std::string> decimal_texts) {
    AttributeValue v;
    v.type_ = Type::NS;
    v.set_ = std::move(decimal_texts);
    return v;
}

AttributeValue AttributeValue::binary_set(std::vector<std::string> blobs) {
    AttributeValue v;
    v.type_ = Type::BS;
    v.set_ = std::move(blobs);
    return v;
}

const char* AttributeValue::type_name() const {
    switch (type_) {
        case Type::Null: return "NULL";
        case Type::S: return "S";
        case Type::N: return "N";
        case Type::B: return "B";
        case Type::BOOL: return "BOOL";
        case Type::M: return "M";
        case Type::L: return "L";
        case Type::SS: return "SS";
        case Type::NS: return "NS";
        case Type::BS: return "BS";
    }
    // Reached only when the tag holds none of the listed values; the switch has no default case.
    return "?";
}

void AttributeValue::expect(Type wanted) const {
    if (type_ != wanted) {
        // type_name reads the tag of an object, so a throwaway value is given the wanted tag just
        // to get its name for the message.
        AttributeValue probe;
        probe.type_ = wanted;
        throw std::logic_error(
            fmt::format("Attribute value of type {} read as type {}", type_name(), probe.type_name()));
    }
}

const std::string& AttributeValue::as_string() const { expect(Type::S); return scalar_; }
const std::string& AttributeValue::as_number() const { expect(Type::N); return scalar_; }
const std::string& AttributeValue::as_binary() const { expect(Type::B); return scalar_; }
bool AttributeValue::as_bool() const { expect(Type::BOOL); return flag_; }
const AttributeMap& AttributeValue::as_map() const { expect(Type::M); return map_; }
// Hands out the stored map itself, so changes made through the reference change this value.
AttributeMap& AttributeValue::as_map() { expect(Type::M); return map_; }
const AttributeList& AttributeValue::as_list() const { expect(Type::L); return list_; }
AttributeList& AttributeValue::as_list() { expect(Type::L); return list_; }

// One reader serves all three set kinds; a caller that must tell numbers from strings or binaries
// has to look at the type as well.
const std::vector<std::string>& AttributeValue::as_set() const {
    if (type_ != Type::SS && type_ != Type::NS && type_ != Type::BS)
        throw std::logic_error(fmt::format("Attribute value of type {} read as a set", type_name()));
    return set_;
}

namespace {
// Compares what the pointers lead to, not the addresses. Two nulls are equal, and a null never
// equals a value; testing this first keeps the dereference below valid. Nested maps and lists are
// compared to their full depth, since the comparison calls operator== again.
bool same_pointee(const std::shared_ptr<AttributeValue>& a, const std::shared_ptr<AttributeValue>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}
}  // namespace

bool operator==(const AttributeValue& a, const AttributeValue& b) {
    // The string "5" and the number "5" hold the same text but differ here.
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case AttributeValue::Type::Null: return true;
        case AttributeValue::Type::S:
        case AttributeValue::Type::N:
        case AttributeValue::Type::B: return a.scalar_ == b.scalar_;
        case AttributeValue::Type::BOOL: return a.flag_ == b.flag_;
        case AttributeValue::Type::M:
            // With equal sizes, finding each name of one map in the other is enough: {a, b}
            // against {a, c} already fails at b, and no extra name can go unnoticed.
            if (a.map_.size() != b.map_.size()) return false;
            for (const auto& [name, value] : a.map_) {
                auto it = b.map_.find(name);
                if (it == b.map_.end() || !same_pointee(value, it->second)) return false;
            }
            return true;
        case AttributeValue::Type::L:
            // Also keeps the index below within the second list.
            if (a.list_.size() != b.list_.size()) return false;
            for (size_t i = 0; i < a.list_.size(); ++i)
                if (!same_pointee(a.list_[i], b.list_[i])) return false;
            return true;
        case AttributeValue::Type::SS:
        case AttributeValue::Type::NS:
        // Compared element by element in stored order, so {"a", "b"} and {"b", "a"} are not equal.
        case AttributeValue::Type::BS: return a.set_ == b.set_;
    }
    return false;
}

// Wraps a value in the shared pointer form in which maps and lists hold their members.
std::shared_ptr<AttributeValue> make_attribute(AttributeValue value) {
    return std::make_shared<AttributeValue>(std::move(value));
}

}  // namespace telmora
