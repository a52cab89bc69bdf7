/*
 * Converts between the program's Value tree and sdbus variants, and streams Dictionary and Array
 * through D-Bus messages as a{sv} and av. For nested containers, toVariant and fromVariant go
 * through the DbusDictionary and DbusArray stream operators, so the converters and the operators
 * recurse into one another. Null values are dropped from dictionaries in both directions. Arrays
 * instead keep their positions: an outgoing null becomes an empty string, and an unsupported
 * incoming item stays null.
 */
#include "ipc/DbusValue.hpp"

namespace skelv {

namespace {

template <typename T>
Value arrayOf(const sdbus::Variant& v) {
    Array out;
    // T(item) turns std::vector<bool>'s proxy reference into a plain bool before it becomes a
    // Value.
    for (auto&& item : v.get<std::vector<T>>()) out.emplace_back(T(item));
    return out;
}

}  // namespace

sdbus::Variant toVariant(const Value& value) {
    switch (value.type()) {
    case Value::Type::Bool: return sdbus::Variant(value.toBool());
    // Signedness is kept: Int goes out as x, and UInt goes out as t.
    case Value::Type::Int: return sdbus::Variant(*value.getIf<std::int64_t>());
    case Value::Type::UInt: return sdbus::Variant(*value.getIf<std::uint64_t>());
    case Value::Type::Float:
    // Float and Double both travel as d, so a Float comes back as a double.
    case Value::Type::Double: return sdbus::Variant(value.toDouble());
    case Value::Type::String: return sdbus::Variant(*value.string());
    // A date goes out as its unixSeconds number and comes back as a plain number, not as a date.
    case Value::Type::DateTime: return sdbus::Variant(value.getIf<Date>()->unixSeconds());
    case Value::Type::Bytes: return sdbus::Variant(*value.getIf<Data>());
    case Value::Type::List: return sdbus::Variant(DbusArray{*value.array()});
    case Value::Type::Dict: return sdbus::Variant(DbusDictionary{*value.dictionary()});
    case Value::Type::Null: break;
    }
    // Only reached for a null inside an array; an empty string keeps the positions.
    return sdbus::Variant(std::string());
}

Value fromVariant(const sdbus::Variant& v) {
    const std::string sig = v.peekValueType();
    // Single-character signatures are basic types; for example, a 'y' holding 200 becomes a Value
    // built from a uint8_t.
    if (sig.size() == 1) {
        switch (sig[0]) {
        case 'b': return v.get<bool>();
        case 'y': return v.get<std::uint8_t>();
        case 'n': return v.get<std::int16_t>();
        case 'q': return v.get<std::uint16_t>();
        case 'i': return v.get<std::int32_t>();
        case 'u': return v.get<std::uint32_t>();
        case 'x': return v.get<std::int64_t>();
        case 't': return v.get<std::uint64_t>();
        case 'd': return v.get<double>();
        case 's': return v.get<std::string>();
        case 'o': return std::string(v.get<sdbus::ObjectPath>());
        case 'g': return std::string(v.get<sdbus::Signature>());
        case 'v': return fromVariant(v.get<sdbus::Variant>());
        // Any other basic type, such as a file descriptor 'h', yields null.
        default: return {};
        }
    }
    // Containers are matched by their full signature, so something like "a(ii)" falls through to
    // null.
    if (sig == "a{sv}") return std::move(v.get<DbusDictionary>().value);
    if (sig == "av") return std::move(v.get<DbusArray>().value);
    if (sig == "ay") return v.get<Data>();
    if (sig == "as") return arrayOf<std::string>(v);
    if (sig == "ax") return arrayOf<std::int64_t>(v);
    if (sig == "ai") return arrayOf<std::int32_t>(v);
    if (sig == "at") return arrayOf<std::uint64_t>(v);
    if (sig == "au") return arrayOf<std::uint32_t>(v);
    if (sig == "ad") return arrayOf<double>(v);
    if (sig == "ab") return arrayOf<bool>(v);
    if (sig == "a{ss}") {
        Dictionary d;
        for (auto& [key, item] : v.get<std::map<std::string, std::string>>()) d.set(key, item);
        return d;
    }
    return {};
}

sdbus::Message& operator<<(sdbus::Message& msg, const DbusDictionary& dict) {
    msg.openContainer("{sv}");
    for (const auto& [key, item] : dict.value) {
        // Null entries are skipped, so the message can hold fewer entries than dict.value.
        if (item.isNull()) continue;
        msg.openDictEntry("sv");
        msg << key << toVariant(item);
        msg.closeDictEntry();
    }
    msg.closeContainer();
    return msg;
}

sdbus::Message& operator>>(sdbus::Message& msg, DbusDictionary& dict) {
    // If the next item is not an a{sv}, nothing is read and dict is left as it was.
    if (!msg.enterContainer("{sv}")) return msg;
    while (msg.enterDictEntry("sv")) {
        std::string key;
        sdbus::Variant item;
        msg >> key >> item;
        Value v = fromVariant(item);
        if (!v.isNull()) dict.value.set(std::move(key), std::move(v));
        msg.exitDictEntry();
    }
    // The failed enterDictEntry that ends the loop marks the message as failed. Without clearing
    // that flag, exitContainer and later reads would see the failure.
    msg.clearFlags();
    msg.exitContainer();
    return msg;
}

sdbus::Message& operator<<(sdbus::Message& msg, const DbusArray& array) {
    msg.openContainer("v");
    for (const Value& item : array.value) msg << toVariant(item);
    msg.closeContainer();
    return msg;
}

sdbus::Message& operator>>(sdbus::Message& msg, DbusArray& array) {
    if (!msg.enterContainer("v")) return msg;
    for (;;) {
        sdbus::Variant item;
        // The loop ends when reading a variant fails at the end of the array. That failure is
        // cleared below for the same reason as in the dictionary reader.
        if (!(msg >> item)) break;
        array.value.push_back(fromVariant(item));
    }
    msg.clearFlags();
    msg.exitContainer();
    return msg;
}

}  // namespace skelv
