/*
 * Turns a verb and a JSON payload into a checked Request, or into a sentence saying why not. The
 * verb comes first, from verb_from_name; parse_request then checks size and JSON form and hands
 * the object to read_arguments, whose helpers throw Bad at the first fault. parse_request catches
 * it, so callers see only false and the reason. Nothing is kept between calls.
 */
#include "mqtt_request.h"

#include <cmath>
#include <set>

#include "json_reader.h"
#include "table_file.h"

namespace velkctl::mqtt {

namespace {

struct VerbName {
    Verb verb;
    const char* name;
};

// Names and verbs are looked up here in both directions, and verb_names lists them in this order.
// A verb without an entry cannot be reached by name and is printed as "?".
constexpr VerbName kVerbs[] = {
    {Verb::servo, "servo"},
    {Verb::reset, "reset"},
    {Verb::home, "home"},
    {Verb::move, "move"},
    {Verb::jog, "jog"},
    {Verb::stop, "stop"},
    {Verb::stop_all, "stop-all"},
    {Verb::param_read, "param-read"},
    {Verb::param_write, "param-write"},
    {Verb::point_read, "point-read"},
    {Verb::point_write, "point-write"},
    {Verb::release, "release"},
};

// The fields each verb takes; any other is refused, so that a misspelt one is not ignored.
std::set<std::string> fields_of(Verb verb) {
    switch (verb) {
        case Verb::servo:
            return {"axis", "on"};
        case Verb::reset:
        case Verb::stop:
            return {"axis"};
        case Verb::home:
            return {"axis", "mode"};
        case Verb::move:
            return {"axis", "position", "delta"};
        case Verb::jog:
            return {"axis", "speed", "keepalive"};
        case Verb::param_read:
            return {"axis", "addr"};
        case Verb::point_read:
            return {"axis", "point", "addr"};
        case Verb::param_write:
            return {"axis", "entries"};
        case Verb::point_write:
            return {"axis", "point", "entries"};
        case Verb::stop_all:
        case Verb::release:
            break;
    }
    return {};
}

// Carries the reason from any depth of the argument checks up to parse_request, which turns it
// into the error text.
struct Bad {
    std::string why;
};

int64_t integer(const JsonValue& v, const std::string& what, int64_t low, int64_t high) {
    // The floor test refuses fractions and NaN, and the range test infinities, so the cast below
    // is well defined. 3.0 passes as 3, 3.5 does not.
    if (v.kind != JsonValue::Kind::number || std::floor(v.number) != v.number ||
        v.number < static_cast<double>(low) || v.number > static_cast<double>(high))
        throw Bad{what + " is a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high)};
    return static_cast<int64_t>(v.number);
}

// A 32-bit word: signed, or up to 0xFFFFFFFF taken as its two's complement.
int32_t word(const JsonValue& v, const std::string& what) {
    // Going through uint32_t gives both spellings the same bits: 4294967295 and -1 both end as -1,
    // and 2147483648 ends as -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(integer(v, what, INT32_MIN, UINT32_MAX)));
}

const JsonValue& member(const JsonValue& object, const char* key) {
    if (!object.has(key)) throw Bad{std::string("\"") + key + "\" is missing"};
    return object[key];
}

std::vector<int32_t> addresses(const JsonValue& object, int32_t max_address) {
    std::vector<int32_t> list;
    // Only a missing "addr" means the default list; an empty one is refused below.
    if (!object.has("addr")) {
        for (int32_t a = 0; a < static_cast<int32_t>(kTableEntries); ++a) list.push_back(a);
        return list;
    }
    const JsonValue& array = object["addr"];
    if (array.kind != JsonValue::Kind::array || array.items.empty() ||
        array.items.size() > kTableEntries)
        throw Bad{"\"addr\" is a list of 1 to 32 addresses"};
    // The set only finds duplicates; the list keeps the order in which the addresses were given.
    std::set<int32_t> seen;
    for (const JsonValue& item : array.items) {
        auto a = static_cast<int32_t>(integer(item, "an address", 0, max_address));
        if (!seen.insert(a).second) throw Bad{"address " + std::to_string(a) + " given twice"};
        list.push_back(a);
    }
    return list;
}

std::vector<std::pair<int32_t, int32_t>> entries(const JsonValue& object, int32_t max_address) {
    const JsonValue& array = member(object, "entries");
    if (array.kind != JsonValue::Kind::array || array.items.empty() ||
        array.items.size() > kTableEntries)
        throw Bad{"\"entries\" is a list of 1 to 32 {\"address\":A,\"value\":V}"};
    std::vector<std::pair<int32_t, int32_t>> list;
    std::set<int32_t> seen;
    for (const JsonValue& item : array.items) {
        // Exactly two members with both names present leaves no room for an extra or misspelt
        // field.
        if (item.kind != JsonValue::Kind::object || item.members.size() != 2 ||
            !item.has("address") || !item.has("value"))
            throw Bad{"an entry is {\"address\":A,\"value\":V}"};
        auto a = static_cast<int32_t>(integer(item["address"], "an address", 0, max_address));
        if (!seen.insert(a).second) throw Bad{"address " + std::to_string(a) + " given twice"};
        list.emplace_back(a, word(item["value"], "a value"));
    }
    return list;
}

bool boolean(const JsonValue& v, const std::string& what) {
    if (v.kind != JsonValue::Kind::boolean) throw Bad{what + " is true or false"};
    return v.boolean;
}

void read_arguments(Verb verb, const JsonValue& object, Request& r) {
    // Runs before any argument is read. For stop-all and release the set is empty, so {"axis":3}
    // sent to stop-all is refused rather than taken as a stop of everything.
    for (const auto& [key, value] : object.members)
        if (!fields_of(verb).count(key))
            throw Bad{std::string(verb_name(verb)) + " takes no \"" + key + "\""};
    // These two leave the axis at -1; every verb past this point must name one from 0 to 15.
    if (verb == Verb::stop_all || verb == Verb::release) return;
    r.axis = static_cast<int>(integer(member(object, "axis"), "\"axis\"", 0, 15));
    switch (verb) {
        case Verb::servo:
            r.on = boolean(member(object, "on"), "\"on\"");
            break;
        case Verb::home:
            if (object.has("mode"))
                r.mode = static_cast<int>(integer(object["mode"], "\"mode\"", 0, 255));
            break;
        case Verb::move:
            r.relative = object.has("delta");
            // Equal means both or neither were given. With only "delta" it compares true with
            // false and goes on; with both, true with true, and is refused.
            if (r.relative == object.has("position"))
                throw Bad{"move takes either \"position\" or \"delta\""};
            r.value = word(object[r.relative ? "delta" : "position"],
                           r.relative ? "\"delta\"" : "\"position\"");
            break;
        case Verb::jog:
            r.value = word(member(object, "speed"), "\"speed\"");
            if (object.has("keepalive"))
                r.keepalive = boolean(object["keepalive"], "\"keepalive\"");
            break;
        case Verb::point_read:
        case Verb::point_write:
            r.point = static_cast<int>(integer(member(object, "point"), "\"point\"", 0, 255));
            break;
        default:
            break;
    }
    // Must follow the switch: the point is still -1 for the parameter verbs and 0 or more for the
    // point verbs, and that selects which table's address limit applies.
    const int32_t max_address = max_table_address(r.point >= 0);
    if (verb == Verb::param_read || verb == Verb::point_read)
        r.addresses = addresses(object, max_address);
    if (verb == Verb::param_write || verb == Verb::point_write)
        r.entries = entries(object, max_address);
}

}  // namespace

bool verb_from_name(const std::string& name, Verb& verb) {
    // The match is exact, case included; without one the caller's verb is left untouched.
    for (const VerbName& v : kVerbs)
        if (name == v.name) {
            verb = v.verb;
            return true;
        }
    return false;
}

const char* verb_name(Verb verb) {
    for (const VerbName& v : kVerbs)
        if (v.verb == verb) return v.name;
    return "?";
}

std::string verb_names() {
    std::string names;
    for (const VerbName& v : kVerbs) names += (names.empty() ? "" : ", ") + std::string(v.name);
    return names;
}

bool changes_the_machine(Verb verb) {
    // A verb not listed counts as changing nothing. A new one that moves or writes to a drive must
    // be added here, or it would be treated like a read, and needs_sender, which builds on this,
    // would not ask for its sender.
    switch (verb) {
        case Verb::servo:
        case Verb::reset:
        case Verb::home:
        case Verb::move:
        case Verb::jog:
        case Verb::param_write:
        case Verb::point_write:
            return true;
        default:
            return false;
    }
}

bool needs_sender(Verb verb) {
    return changes_the_machine(verb) || verb == Verb::release;
}

bool parse_request(Verb verb, const std::string& payload, Request& out, std::string& error) {
    // Starting from a fresh Request keeps an earlier command's arguments out of this one. After a
    // failure it may be partly filled and must not be carried out.
    out = Request();
    out.verb = verb;
    if (payload.size() > kMaxPayload) {
        error = "the payload is larger than " + std::to_string(kMaxPayload) + " bytes";
        return false;
    }
    JsonValue object;
    bool blank = payload.find_first_not_of(" \t\r\n") == std::string::npos;
    // Only the two verbs without arguments may come with nothing; for the others a blank payload
    // goes on to the JSON parser.
    if (blank && (verb == Verb::stop_all || verb == Verb::release)) return true;
    std::string why;
    if (!JsonReader::parse(payload, object, why)) {
        error = "the payload is no JSON: " + why;
        return false;
    }
    // Valid JSON such as 5 or [1] gets this far, but has no named fields to read.
    if (object.kind != JsonValue::Kind::object) {
        error = "the payload is a JSON object";
        return false;
    }
    try {
        read_arguments(verb, object, out);
    } catch (const Bad& bad) {
        error = bad.why;
        return false;
    }
    return true;
}

}  // namespace velkctl::mqtt
